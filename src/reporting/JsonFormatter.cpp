#include "reporting/JsonFormatter.hpp"

#include "reporting/InputJsonDocument.hpp"
#include "reporting/OutputJsonDocument.hpp"

#include <sstream>

void JsonInputFormatter::putDataIntoStream()
{
  std::ostringstream document;
  createPropertyTree_Input(document, m_input);
  m_stream << document.str();
}

void JsonFormatter::putDataIntoStream()
{
  std::ostringstream document;
  createPropertyTree_Output(document, m_output);
  m_stream << document.str();
}
