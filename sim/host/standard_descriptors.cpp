#include "host/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace sim::host {

void hold_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        // Lowest free number: `fd` itself, since the lower ones are open by now.
        const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

}  // namespace sim::host
