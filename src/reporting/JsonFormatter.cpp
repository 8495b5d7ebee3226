#include "reporting/JsonFormatter.hpp"

#include "reporting/InputJsonDocument.hpp"
#include "reporting/OutputJsonDocument.hpp"

// Rendered straight into the formatter's stream: a document can be hundreds of megabytes, and
// the stream throws rather than keep a part of it.
void JsonInputFormatter::putDataIntoStream() { createPropertyTree_Input(m_stream, m_input); }

void JsonFormatter::putDataIntoStream() { createPropertyTree_Output(m_stream, m_output); }
