// Inside the POSIX system layer: the process group that the ending signals are passed on to.
#pragma once

namespace nimbel::sys::posix {

// The group of the command now running, or 0; read by the signal handler.
void SetForwardGroup(int group);
[[nodiscard]] int ForwardGroup();

}  // namespace nimbel::sys::posix
