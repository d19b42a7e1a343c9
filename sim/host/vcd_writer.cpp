#include "host/vcd_writer.h"

#include <cerrno>
#include <charconv>

#include "soc/pad.h"

namespace sim {

struct VcdWriter::Link {
    VcdWriter* writer;
};

VcdWriter::VcdWriter(const std::string& path, Timescale timescale)
    : file_(std::fopen(path.c_str(), "w")),
      timescale_(timescale),
      link_(std::make_shared<Link>(Link{this})) {
    buffer_.reserve(kFlushAt + 256);
}

VcdWriter::~VcdWriter() {
    link_->writer = nullptr;
    close();
}

std::string VcdWriter::code_for(std::size_t index) {
    // Identifier codes are strings of the printable characters '!' .. '~', leaving out '$',
    // which some readers take for the start of a keyword.
    static constexpr std::string_view kChars =
        "!\"#%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
        "abcdefghijklmnopqrstuvwxyz{|}~";
    std::string code;
    do {
        code.push_back(kChars[index % kChars.size()]);
        index /= kChars.size();
    } while (index != 0);
    return code;
}

int VcdWriter::add_wire(std::string_view name, bool level, bool floating) {
    if (header_written_) return -1;
    vars_.push_back({std::string(name), code_for(vars_.size()), false,
                     floating ? 'z' : (level ? '1' : '0'), 0});
    return static_cast<int>(vars_.size() - 1);
}

int VcdWriter::add_byte(std::string_view name) {
    if (header_written_) return -1;
    vars_.push_back({std::string(name), code_for(vars_.size()), true, '0', 0});
    return static_cast<int>(vars_.size() - 1);
}

int VcdWriter::trace(Pad& pad) {
    const int id = add_wire(pad.name(), pad.level(), pad.floating());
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

void VcdWriter::header() {
    if (header_written_ || file_ == nullptr) return;
    header_written_ = true;
    std::string h;
    h += "$version boardsim pad trace $end\n";
    h += timescale_ == Timescale::Picoseconds ? "$timescale 1 ps $end\n" : "$timescale 1 ns $end\n";
    h += "$scope module chip $end\n";
    for (const Var& v : vars_) {
        h += v.byte ? "$var real 1 " : "$var wire 1 ";
        h += v.code + " " + v.name + " $end\n";
    }
    h += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (const Var& v : vars_) {
        if (v.byte) {
            h += "r0 " + v.code + "\n";
        } else {
            h += v.level;
            h += v.code + "\n";
        }
    }
    h += "$end\n";
    put(h);
}

void VcdWriter::put(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() && error_ == 0) {
        error_ = errno != 0 ? errno : EIO;
    }
}

void VcdWriter::stamp(Picos t) {
    const std::uint64_t time = timescale_ == Timescale::Picoseconds ? t : t / 1000;
    if (stamped_ && time <= last_time_) return;  // same instant (or out of order: kept in order)
    if (!stamped_ && time == 0) {
        stamped_ = true;
        return;  // #0 is in the header
    }
    stamped_ = true;
    last_time_ = time;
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
    if (c == v.level) return;
    header();
    v.level = c;
    stamp(t);
    buffer_ += c;
    buffer_ += v.code;
    buffer_ += '\n';
    ++changes_;
    maybe_flush();
}

void VcdWriter::byte(int id, std::uint8_t value, Picos t) {
    if (file_ == nullptr || id < 0 || static_cast<std::size_t>(id) >= vars_.size()) return;
    Var& v = vars_[static_cast<std::size_t>(id)];
    header();
    v.value = value;
    stamp(t);
    char digits[4];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    buffer_ += 'r';
    buffer_.append(digits, end);
    buffer_ += ' ';
    buffer_ += v.code;
    buffer_ += '\n';
    ++changes_;
    maybe_flush();
}

void VcdWriter::flush() {
    if (file_ == nullptr) return;
    put(buffer_);
    buffer_.clear();
    if (std::fflush(file_) != 0 && error_ == 0) error_ = errno;
}

void VcdWriter::close() {
    if (file_ == nullptr) return;
    header();
    flush();
    if (std::fclose(file_) != 0 && error_ == 0) error_ = errno;
    file_ = nullptr;
}

}  // namespace sim
