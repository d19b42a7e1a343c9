/*
 * Turns level, byte and real-number changes into VCD text. Each added variable gets its index as
 * id, which later selects it. The first accepted change, or close(), writes the header straight to
 * the file and ends the adding of variables. From then on a change goes through stamp(), its value
 * text and end_change() into a memory buffer, which is written out when it is full. Traced pads
 * reach the writer through a small shared link, since their listeners can outlive it.
 */
#include "host/vcd_writer.h"

#include <cerrno>
#include <charconv>
#include <cmath>

#include "soc/pad.h"

namespace sim {

// Each pad listener shares ownership of this, so testing the pointer stays valid after the writer
// has been destroyed.
struct VcdWriter::Link {
    VcdWriter* writer;
};

VcdWriter::VcdWriter(const std::string& path, Timescale timescale)
    : file_(std::fopen(path.c_str(), "w")),
      timescale_(timescale),
      link_(std::make_shared<Link>(Link{this})) {
    // The size is tested after a change has been appended, so the buffer can pass kFlushAt by one
    // change; the spare bytes usually spare a reallocation for it.
    buffer_.reserve(kFlushAt + 256);
}

VcdWriter::~VcdWriter() {
    // Pads keep their listeners, so from here on their changes find a null writer and do nothing.
    link_->writer = nullptr;
    close();
}

// Writes the index in base 93, lowest digit first: 0 gives "!", 92 gives "~", and 93 gives "!"
// followed by a double quote.
std::string VcdWriter::code_for(std::size_t index) {
    // Identifier codes are strings of the printable characters '!' .. '~', leaving out '$',
    // which some readers take for the start of a keyword.
    static constexpr std::string_view kChars =
        "!\"#%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
        "abcdefghijklmnopqrstuvwxyz{|}~";
    std::string code;
    // The test comes last so that index 0 still yields one character.
    do {
        code.push_back(kChars[index % kChars.size()]);
        index /= kChars.size();
    } while (index != 0);
    return code;
}

int VcdWriter::add_wire(std::string_view name, bool level, bool floating) {
    // The declarations are already in the file by then, so a late variable is refused with -1, an
    // id that the change methods ignore.
    if (header_written_) return -1;
    vars_.push_back({std::string(name), code_for(vars_.size()), Kind::Wire,
                     floating ? 'z' : (level ? '1' : '0'), 0});
    return static_cast<int>(vars_.size() - 1);
}

int VcdWriter::add_byte(std::string_view name, bool as_text) {
    if (header_written_) return -1;
    // sigrok's reader takes a string change's identifier for a token of its own: one starting
    // with b, r, 0, 1, x or z would be read as a value (and a vector would end the file there).
    // These begin with "~~", which no other code does.
    std::string code = code_for(vars_.size());
    if (as_text) code = "~~" + code;
    vars_.push_back({std::string(name), code, as_text ? Kind::ByteText : Kind::ByteCode, '0', 0});
    return static_cast<int>(vars_.size() - 1);
}

int VcdWriter::add_real(std::string_view name) {
    if (header_written_) return -1;
    vars_.push_back({std::string(name), code_for(vars_.size()), Kind::Real, '0', 0});
    return static_cast<int>(vars_.size() - 1);
}

std::string VcdWriter::byte_text(std::uint8_t value) {
    switch (value) {
        case '\r': return "\\r";
        case '\n': return "\\n";
        case '\t': return "\\t";
        case '\\': return "\\\\";
        default: break;
    }
    // A space would end the value: it is written as an escape like the control characters.
    if (value > ' ' && value < 0x7F) return std::string(1, static_cast<char>(value));
    static constexpr char kHex[] = "0123456789abcdef";
    // High nibble first: 0x1B becomes \x1b. Bytes from 0x7F up come here too, so the text stays
    // plain ASCII.
    return std::string{'\\', 'x', kHex[value >> 4], kHex[value & 0xF]};
}

int VcdWriter::trace(Pad& pad) {
    const int id = add_wire(pad.name(), pad.level(), pad.floating());
    // No listener is installed when the wire was refused.
    if (id < 0) return id;
    std::shared_ptr<Link> link = link_;
    pad.watch_edges();
    pad.on_change([link, id](const Pad& p) {
        if (link->writer != nullptr) {
            link->writer->wire(id, p.level(), p.floating(), p.last_change());
        }
    });
    return id;
}

// Must run before a caller stores its new value, because $dumpvars shows what the variables held
// until then. It bypasses buffer_, which is still empty at this point.
void VcdWriter::header() {
    if (header_written_ || file_ == nullptr) return;
    header_written_ = true;
    std::string h;
    h += "$version boardsim pad trace $end\n";
    h += timescale_ == Timescale::Picoseconds ? "$timescale 1 ps $end\n" : "$timescale 1 ns $end\n";
    h += "$scope module chip $end\n";
    for (const Var& v : vars_) {
        switch (v.kind) {
            case Kind::Wire: h += "$var wire 1 "; break;
            case Kind::ByteText: h += "$var string 1 "; break;
            case Kind::ByteCode:
            case Kind::Real: h += "$var real 1 "; break;
        }
        h += v.code + " " + v.name + " $end\n";
    }
    h += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (const Var& v : vars_) {
        switch (v.kind) {
            case Kind::Wire:
                h += v.level;
                h += v.code + "\n";
                break;
            case Kind::ByteText: break;  // no character until the first byte
            case Kind::ByteCode:
            case Kind::Real: h += "r0 " + v.code + "\n"; break;
        }
    }
    h += "$end\n";
    put(h);
}

void VcdWriter::put(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() && error_ == 0) {
        // A short write need not set errno, so EIO stands in. Only the first failure is kept.
        error_ = errno != 0 ? errno : EIO;
    }
}

void VcdWriter::stamp(Picos t) {
    // In nanoseconds, 1200 ps and 1900 ps both become 1, so the second change goes under the
    // existing #1 line.
    const std::uint64_t time = timescale_ == Timescale::Picoseconds ? t : t / 1000;
    if (stamped_ && time <= last_time_) return;  // same instant (or out of order: kept in order)
    if (!stamped_ && time == 0) {
        stamped_ = true;
        return;  // #0 is in the header
    }
    stamped_ = true;
    last_time_ = time;
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, time);
    (void)ec;
    buffer_ += '#';
    buffer_.append(digits, end);
    buffer_ += '\n';
}

void VcdWriter::wire(int id, bool level, bool floating, Picos t) {
    if (file_ == nullptr || id < 0 || static_cast<std::size_t>(id) >= vars_.size()) return;
    Var& v = vars_[static_cast<std::size_t>(id)];
    const char c = floating ? 'z' : (level ? '1' : '0');
    // A repeat of the current level leaves no trace in the file and is not counted.
    if (c == v.level) return;
    header();
    v.level = c;
    stamp(t);
    buffer_ += c;
    end_change(v);
}

// Unlike wire() and real(), this writes a repeated value again, since two equal bytes are two
// events on the line.
void VcdWriter::byte(int id, std::uint8_t value, Picos t) {
    if (file_ == nullptr || id < 0 || static_cast<std::size_t>(id) >= vars_.size()) return;
    Var& v = vars_[static_cast<std::size_t>(id)];
    header();
    v.value = value;
    stamp(t);
    if (v.kind == Kind::ByteText) {
        buffer_ += 's';
        buffer_ += byte_text(value);
    } else {
        char digits[4];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        (void)ec;
        buffer_ += 'r';
        buffer_.append(digits, end);
    }
    buffer_ += ' ';
    end_change(v);
}

void VcdWriter::real(int id, double value, Picos t) {
    if (file_ == nullptr || id < 0 || static_cast<std::size_t>(id) >= vars_.size()) return;
    Var& v = vars_[static_cast<std::size_t>(id)];
    // NaN is dropped before the header or a time stamp can be written for it.
    if (v.kind != Kind::Real || value == v.value || std::isnan(value)) return;
    header();
    v.value = value;
    stamp(t);
    char digits[40];
    // Gives the shortest text that reads back as the same double, so 0.1 is written as 0.1.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    if (ec != std::errc()) return;
    buffer_ += 'r';
    buffer_.append(digits, end);
    buffer_ += ' ';
    end_change(v);
}

void VcdWriter::flush() {
    if (file_ == nullptr) return;
    // The buffer is emptied even when the write fails; error_ then holds the reason.
    put(buffer_);
    buffer_.clear();
    if (std::fflush(file_) != 0 && error_ == 0) error_ = errno;
}

void VcdWriter::close() {
    if (file_ == nullptr) return;
    // A run without changes still gets a complete header with the starting values.
    header();
    flush();
    if (std::fclose(file_) != 0 && error_ == 0) error_ = errno;
    // Makes later changes, flushes and a second close() from the destructor do nothing.
    file_ = nullptr;
}

}  // namespace sim
