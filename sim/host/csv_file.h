#pragma once
// A CSV file written row by row (--record, --status-file): a header line of column names, then
// one line per row. Fields holding a comma, a quote or a line break are quoted. Every write is
// checked: close() says whether the whole file reached the disk.
#include <cstdio>
#include <string>
#include <vector>

namespace sim::host {

class CsvFile {
public:
    explicit CsvFile(const std::string& path);
    ~CsvFile();
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;

    bool ok() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }

    void row(const std::vector<std::string>& fields);
    // Writes what is buffered; false once any write has failed.
    bool flush();
    bool close();
    // The errno of the first write that failed (a full disk, /dev/full), or 0.
    int error() const { return error_; }

    static std::string field(const std::string& text);

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    std::string buffer_;
    void failed();

    bool failed_ = false;
    int error_ = 0;
};

}  // namespace sim::host
