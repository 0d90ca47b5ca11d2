#pragma once
// How names below a platform::Dir are resolved on Linux. Internal to the
// platform layer; the tests run every confinement case both ways.

#include <optional>

namespace corv::platform::posix {

enum class Resolution {
    // One openat2 call with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (Linux 5.6
    // and later): the kernel refuses every link and every step out.
    Openat2,
    // One element at a time with O_NOFOLLOW | O_DIRECTORY, for older kernels
    // and sandboxes that filter openat2.
    Walk,
};

// Whether openat2 answers here; asked of the kernel once.
bool kernelHasOpenat2();

// Openat2 where the kernel has it, else Walk, unless a test chose.
Resolution resolution();

// Makes every Dir of the process resolve one way (nullopt: the kernel's
// best). For tests only; choosing Openat2 where the kernel lacks it makes
// every resolution fail.
void chooseResolution(std::optional<Resolution> r);

}  // namespace corv::platform::posix
