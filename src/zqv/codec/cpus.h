// Internal to the library: the CPU count behind zqv_cpus_available, with the
// file system's root as a parameter so that a test can lay out a fake
// /proc/self and /sys/fs/cgroup in a scratch directory.
#pragma once

// `affinity` (the CPUs of the affinity mask) capped by the tightest cgroup
// CPU quota found under `root` ("" for the real file system), rounded up to
// whole CPUs; at least 1. cgroup v2: cpu.max in the process's cgroup and
// every one above it; v1: cpu.cfs_quota_us over cpu.cfs_period_us likewise
// under the cpu controller's mount. Missing or malformed files set no cap.
// The hierarchies' mounts come from /proc/self/mountinfo; with
// `usual_places_first`, a cgroup file system at the usual place under
// /sys/fs/cgroup that holds the process's group is taken without it.
unsigned zqv_cpus_capped(const char* root, unsigned affinity, bool usual_places_first);
