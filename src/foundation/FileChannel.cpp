#include "foundation/FileChannel.hpp"

FileChannel::FileChannel(const std::string& path) : m_file(path, std::ios::out | std::ios::trunc) {}

FileChannel::~FileChannel() = default;

void FileChannel::print(const std::string& text)
{
  m_file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void FileChannel::flush()
{
  m_file.flush();
}
