/*
 * Gathers rows in buffer_ and writes them out once 64 KiB have piled up, on flush() or on close().
 * The first failure is kept, and after close() a null file_ turns further calls into no-ops that
 * still report it.
 */
#include "host/csv_file.h"

#include <cerrno>

namespace sim::host {

namespace {
constexpr std::size_t kFlushAt = 1 << 16;
}

CsvFile::CsvFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "w")) {}

CsvFile::~CsvFile() {
    close();
}

std::string CsvFile::field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote inside a quoted field is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void CsvFile::row(const std::vector<std::string>& fields) {
    if (file_ == nullptr) return;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k != 0) buffer_ += ',';
        buffer_ += field(fields[k]);
    }
    buffer_ += '\n';
    if (buffer_.size() >= kFlushAt) flush();
}

void CsvFile::failed() {
    // EIO stands in when errno is 0, so error() is nonzero after any failure.
    if (!failed_) error_ = errno != 0 ? errno : EIO;
    failed_ = true;
}

bool CsvFile::flush() {
    if (file_ == nullptr) return !failed_;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) failed();
    buffer_.clear();
    if (std::fflush(file_) != 0) failed();
    return !failed_;
}

bool CsvFile::close() {
    if (file_ == nullptr) return !failed_;
    flush();
    if (std::fclose(file_) != 0) failed();
    file_ = nullptr;
    return !failed_;
}

}  // namespace sim::host
