// What the tests see of other processes through /proc.
#pragma once

namespace zorv::test {

// True while a process of the group `pgid` is running (zombies aside).
bool process_group_alive(int pgid);

}  // namespace zorv::test
