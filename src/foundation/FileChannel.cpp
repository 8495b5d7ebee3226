#include "foundation/FileChannel.hpp"

FileChannel::FileChannel(const std::string& path) : m_file(path, std::ios::out | std::ios::trunc) {}

FileChannel::~FileChannel() = default;

void FileChannel::print(const std::string& text)
{
  std::lock_guard<std::mutex> guard(m_lock);
  m_file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void FileChannel::flush()
{
  std::lock_guard<std::mutex> guard(m_lock);
  m_file.flush();
}
