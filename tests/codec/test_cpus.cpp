// The CPU count for a run's threads: the affinity mask capped by the cgroup
// CPU quota, read from fake /proc/self and /sys/fs/cgroup trees laid out in
// a scratch directory, and once from the real system.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cpus.h"
#include "scratch.h"
#include "zqv.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

const std::string kV2Mount =
    "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string kV1Mounts =
    "24 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "39 30 0:34 / /sys/fs/cgroup/cpuset rw,nosuid shared:14 - cgroup cgroup rw,cpuset\n"
    "40 30 0:35 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:15 - cgroup cgroup rw,cpu,cpuacct\n";

struct Case {
    const char* name;
    Files files;
    unsigned affinity;
    unsigned expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A cgroup v2 process in /app below /user.slice, with these cpu.max texts
// (empty: no file) for the process's cgroup and its parent.
Files v2(const std::string& own, const std::string& parent = "") {
    Files f{{"proc/self/cgroup", "0::/user.slice/app\n"}, {"proc/self/mountinfo", kV2Mount}};
    if (!own.empty()) f.emplace_back("sys/fs/cgroup/user.slice/app/cpu.max", own);
    if (!parent.empty()) f.emplace_back("sys/fs/cgroup/user.slice/cpu.max", parent);
    return f;
}

// A cgroup v1 process in /docker/c1 of the cpu controller's hierarchy.
Files v1(const std::string& quota, const std::string& period = "100000\n", bool mountinfo = true) {
    Files f{{"proc/self/cgroup", "12:cpuset:/docker/c1\n4:cpu,cpuacct:/docker/c1\n1:name=systemd:/docker/c1\n"},
            {"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", quota},
            {"sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_period_us", period}};
    if (mountinfo) f.emplace_back("proc/self/mountinfo", kV1Mounts);
    return f;
}

Files with(Files f, const Files& more) {
    f.insert(f.end(), more.begin(), more.end());
    return f;
}

class Cpus : public testing::TestWithParam<Case> {};

TEST_P(Cpus, AffinityCappedByTheQuotaRoundedUp) {
    const Case& c = GetParam();
    scratch::Dir root;
    for (const auto& [path, text] : c.files) {
        const std::string full = root.path(path);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        scratch::write_file(full, scratch::Bytes(text.begin(), text.end()));
    }
    // A scratch directory is no cgroup file system: the usual places are
    // passed over, and the mount table tells.
    EXPECT_EQ(zqv_cpus_capped(root.root().c_str(), c.affinity, true), c.expected);
    EXPECT_EQ(zqv_cpus_capped(root.root().c_str(), c.affinity, false), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, Cpus,
    testing::Values(
        Case{"v2_no_quota", v2("max 100000\n"), 16, 16},
        Case{"v2_one_and_a_half_is_two", v2("150000 100000\n"), 16, 2},
        Case{"v2_whole_quota", v2("300000 100000\n"), 16, 3},
        Case{"v2_a_sliver_is_one", v2("1000 100000\n"), 16, 1},
        Case{"v2_quota_above_the_mask", v2("800000 100000\n"), 4, 4},
        Case{"v2_smaller_parent_quota", v2("400000 100000\n", "100000 100000\n"), 16, 1},
        Case{"v2_parent_quota_only", v2("max 100000\n", "250000 100000\n"), 16, 3},
        Case{"v2_smaller_own_quota", v2("200000 100000\n", "800000 100000\n"), 16, 2},
        Case{"v2_quota_at_the_mount_top", with(v2(""), {{"sys/fs/cgroup/cpu.max", "100000 50000\n"}}), 16, 2},
        // A container's view: the mount shows the hierarchy from /docker/c1 on.
        Case{"v2_mount_of_a_part",
             {{"proc/self/cgroup", "0::/docker/c1/sub\n"},
              {"proc/self/mountinfo", "35 24 0:30 /docker/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
              {"sys/fs/cgroup/sub/cpu.max", "max 100000\n"},
              {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
             16, 2},
        Case{"v2_mount_point_with_a_blank",
             {{"proc/self/cgroup", "0::/app\n"},
              {"proc/self/mountinfo", "35 24 0:30 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
              {"cg root/app/cpu.max", "100000 100000\n"}},
             16, 1},
        Case{"v2_without_mountinfo",
             {{"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/cpu.max", "200000 100000\n"}}, 16, 2},
        Case{"v1_no_quota", v1("-1\n"), 16, 16},
        Case{"v1_quota", v1("250000\n"), 16, 3},
        Case{"v1_quota_other_period", v1("50000\n", "50000\n"), 16, 1},
        Case{"v1_without_mountinfo", v1("200000\n", "100000\n", false), 16, 2},
        Case{"v1_smaller_parent_quota",
             with(v1("400000\n"), {{"sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "100000\n"},
                                   {"sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}}),
             16, 1},
        // Hybrid: the cpu controller is on v1, so v2 has no quota to give.
        Case{"v1_cpu_in_a_hybrid",
             {{"proc/self/cgroup", "0::/app\n4:cpu,cpuacct:/app\n"},
              {"proc/self/mountinfo", kV2Mount + kV1Mounts},
              {"sys/fs/cgroup/app/cpu.max", "100000 100000\n"},
              {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "200000\n"},
              {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
             16, 2},
        Case{"nothing_there", {}, 6, 6},
        Case{"no_cgroup_files", {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount}}, 6, 6},
        Case{"v1_period_missing",
             {{"proc/self/cgroup", "4:cpu,cpuacct:/a\n"},
              {"proc/self/mountinfo", kV1Mounts},
              {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "100000\n"}},
             6, 6},
        Case{"v2_words", v2("lots 100000\n"), 6, 6},
        Case{"v2_no_period", v2("150000\n"), 6, 6},
        Case{"v2_zero_period", v2("150000 0\n"), 6, 6},
        Case{"v2_zero_quota", v2("0 100000\n"), 6, 6},
        Case{"v2_negative_quota", v2("-5 100000\n"), 6, 6},
        Case{"v2_trailing_field", v2("150000 100000 9\n"), 6, 6},
        Case{"v2_empty_file", with(v2(""), {{"sys/fs/cgroup/user.slice/app/cpu.max", ""}}), 6, 6},
        Case{"v2_number_too_large", v2("99999999999999999999 100000\n"), 6, 6},
        Case{"v1_words", v1("none\n"), 6, 6},
        Case{"cgroup_file_garbage", {{"proc/self/cgroup", "garbage\n::\n0:x\n"}, {"proc/self/mountinfo", kV2Mount}}, 6, 6},
        Case{"mountinfo_garbage",
             {{"proc/self/cgroup", "0::/app\n"},
              {"proc/self/mountinfo", "short line\n- cgroup2\n35 24 0:30 / /elsewhere rw cgroup2\n"},
              {"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
             6, 6},
        Case{"an_empty_mask_is_one", v2("max 100000\n"), 0, 1}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The real system: within the affinity mask, at least one, and the same
// whether the mounts come from the usual places or from the mount table.
TEST(CpusAvailable, WithinTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned mask = static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned n = zqv_cpus_available();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, mask);
    EXPECT_EQ(n, zqv_cpus_capped("", mask, true));
    EXPECT_EQ(n, zqv_cpus_capped("", mask, false));
    EXPECT_EQ(zqv_cpus_capped("", 100000, true), zqv_cpus_capped("", 100000, false));
}

} // namespace
