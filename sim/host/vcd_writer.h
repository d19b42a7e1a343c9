#pragma once
// Streams pad changes (and, optionally, serial bytes as annotations) to a Value Change Dump file
// that waveform viewers and logic-analyser software read.
//
// One 1-bit wire per traced pad ('z' while the pad floats), one variable per annotated
// serial line holding the last byte seen from the time it was decoded, and `real` variables
// for sampled quantities (viewers draw them as analog traces). A serial line's variable is a
// `string` holding the character ("M", "\r", "\x20" for a space), which viewers show as
// text, or a `real` holding its code. sigrok's VCD reader skips both (it stops reading a file
// at the first change of a multi-bit vector, so there are none), warning once per string
// change. The time scale is 1 ns (times truncated to the nanosecond, which keeps their order:
// tools that expand the file into samples at its resolution stay small), or 1 ps, at which
// every time the simulator produces is written exactly.
//
// The header is written when the first change arrives (or at close), with the values the
// variables had until then; variables are added before that.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace sim {

class Pad;

class VcdWriter {
public:
    enum class Timescale { Picoseconds, Nanoseconds };

    // Writes to `path`; ok() tells whether it could be opened.
    explicit VcdWriter(const std::string& path, Timescale timescale = Timescale::Picoseconds);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    bool ok() const { return file_ != nullptr; }

    // A wire named `name` with its level until the first change.
    int add_wire(std::string_view name, bool level, bool floating = false);
    // A variable for the bytes of a serial line: their characters, or their codes.
    int add_byte(std::string_view name, bool as_text = false);
    // A real-valued variable, 0 until its first value.
    int add_real(std::string_view name);
    // A wire that follows `pad` (named after it) from now on.
    int trace(Pad& pad);

    void wire(int id, bool level, bool floating, Picos t);
    void byte(int id, std::uint8_t value, Picos t);
    void real(int id, double value, Picos t);

    // The text a byte is shown as: itself if printable, else an escape ("\r", "\x1b").
    static std::string byte_text(std::uint8_t value);

    // Writes what is buffered; close() also writes the header if nothing changed and ends the
    // file. Both are done by the destructor too.
    void flush();
    void close();

    std::uint64_t changes() const { return changes_; }
    // The errno of the first write that failed (a full disk, /dev/full), or 0.
    int error() const { return error_; }

private:
    enum class Kind { Wire, ByteCode, ByteText, Real };
    struct Var {
        std::string name;
        std::string code;
        Kind kind;
        char level;  // '0', '1', 'z' for wires
        double value;
    };
    struct Link;  // what a pad listener holds: survives the writer, knows when it is gone

    void header();
    void stamp(Picos t);
    void put(const std::string& bytes);
    // A value change's end: the variable's code, the line, the count, a flush when due.
    void end_change(const Var& v) {
        buffer_ += v.code;
        buffer_ += '\n';
        ++changes_;
        maybe_flush();
    }
    void maybe_flush() {
        if (buffer_.size() >= kFlushAt) flush();
    }
    static std::string code_for(std::size_t index);

    static constexpr std::size_t kFlushAt = 1 << 16;
    std::FILE* file_ = nullptr;
    Timescale timescale_;
    std::vector<Var> vars_;
    std::string buffer_;
    bool header_written_ = false;
    bool stamped_ = false;
    std::uint64_t last_time_ = 0;
    std::uint64_t changes_ = 0;
    int error_ = 0;
    std::shared_ptr<Link> link_;
};

}  // namespace sim
