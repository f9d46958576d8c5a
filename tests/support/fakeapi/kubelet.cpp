// Node and service proxy answers in the public formats (see kubelet.h).
#include "tests/support/fakeapi/kubelet.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <iterator>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/base/goformat.h"
#include "tests/support/fakeapi/api.h"

namespace torvane::fakeapi {
namespace json = boost::json;

namespace {

using u64 = std::uint64_t;
constexpr u64 kMiB = 1ull << 20;
constexpr u64 kGiB = 1ull << 30;

std::string NowRfc3339() { return base::FormatRFC3339(base::SystemClock().Now()); }

long long NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The usage the kubelet reports for one container of a pod on a node.
struct ContainerUse {
  u64 nano_cores, working_set, usage, rss;
};

ContainerUse UseOf(int node_index, int pod_index, int container_index, long long tick) {
  ContainerUse u;
  u.nano_cores = static_cast<u64>(5 + 3 * container_index + (pod_index * 7 + node_index) % 11) * 1000000 +
                 static_cast<u64>(tick % 3) * 100000;
  u.working_set = static_cast<u64>(32 + 16 * container_index + pod_index % 13) * kMiB;
  u.usage = u.working_set + 4 * kMiB;
  u.rss = u.working_set - 2 * kMiB;
  return u;
}

std::string ContainerId(const KubeletPod& p, int c) {
  u64 h = 1469598103934665603ull;
  for (char ch : p.uid + "/" + std::to_string(c)) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", h, h * 31 + 7, h ^ 0x9e3779b97f4a7c15ull, ~h);
}

json::object CpuStats(const std::string& t, u64 nano_cores, long long tick) {
  return {{"time", t}, {"usageNanoCores", nano_cores}, {"usageCoreNanoSeconds", nano_cores * 15 * static_cast<u64>(tick + 1000)}};
}

// `limit` is the memory the cgroup may use (0 for no limit: no availableBytes).
json::object MemStats(const std::string& t, u64 ws, u64 usage, u64 rss, u64 limit) {
  json::object m{{"time", t}};
  if (limit > ws) m["availableBytes"] = limit - ws;
  m["usageBytes"] = usage;
  m["workingSetBytes"] = ws;
  m["rssBytes"] = rss;
  m["pageFaults"] = ws / 4096;
  m["majorPageFaults"] = 12;
  return m;
}

json::object FsStats(const std::string& t, u64 capacity, u64 used) {
  return {{"time", t},          {"availableBytes", capacity - used}, {"capacityBytes", capacity},
          {"usedBytes", used},  {"inodesFree", 6000000},            {"inodes", 6553600},
          {"inodesUsed", 553600}};
}

json::object NetStats(const std::string& t, u64 rx, u64 tx) {
  json::object iface{{"name", "eth0"}, {"rxBytes", rx}, {"rxErrors", 0}, {"txBytes", tx}, {"txErrors", 0}};
  json::object n = iface;
  n["time"] = t;
  n["interfaces"] = json::array{iface};
  return n;
}

}  // namespace

std::string KubeletSummary(const std::string& node, int node_index, const std::vector<KubeletPod>& pods,
                           long long tick) {
  const std::string t = NowRfc3339();
  const std::string start = "2026-12-01T09:00:00Z";
  json::array pod_docs;
  u64 node_cpu = 200000000, node_ws = kGiB;
  for (const auto& p : pods) {
    json::array containers;
    u64 pod_cpu = 1000000, pod_ws = kMiB, pod_usage = kMiB, pod_rss = kMiB;
    for (std::size_t c = 0; c < p.containers.size(); ++c) {
      const ContainerUse u = UseOf(node_index, p.index, static_cast<int>(c), tick);
      pod_cpu += u.nano_cores;
      pod_ws += u.working_set;
      pod_usage += u.usage;
      pod_rss += u.rss;
      containers.push_back(json::object{
          {"name", p.containers[c]},
          {"startTime", start},
          {"cpu", CpuStats(t, u.nano_cores, tick)},
          {"memory", MemStats(t, u.working_set, u.usage, u.rss, 512 * kMiB)},
          {"rootfs", FsStats(t, 100 * kGiB, 40960 + c * 4096)},
          {"logs", FsStats(t, 100 * kGiB, 20480 + static_cast<u64>(tick) * 512)},
          {"swap", {{"time", t}, {"swapUsageBytes", 0}}}});
    }
    json::array volumes;
    for (const auto& v : p.volumes) {
      json::object vol = FsStats(t, 8 * kGiB, 12288);
      vol["name"] = v;
      volumes.push_back(std::move(vol));
    }
    for (const auto& [v, claim] : p.claims) {
      json::object vol = FsStats(t, 10 * kGiB, kGiB + static_cast<u64>(p.index) * kMiB);
      vol["name"] = v;
      vol["pvcRef"] = {{"name", claim}, {"namespace", p.ns}};
      volumes.push_back(std::move(vol));
    }
    const u64 rx = 1000000 * static_cast<u64>(p.index + 1) + static_cast<u64>(tick) * 15 * 1000 * (1 + p.index % 5);
    node_cpu += pod_cpu;
    node_ws += pod_ws;
    json::object doc{{"podRef", {{"name", p.name}, {"namespace", p.ns}, {"uid", p.uid}}},
                     {"startTime", start},
                     {"containers", std::move(containers)},
                     {"cpu", CpuStats(t, pod_cpu, tick)},
                     {"memory", MemStats(t, pod_ws, pod_usage, pod_rss, 0)},
                     {"network", NetStats(t, rx, rx / 2)},
                     {"volume", std::move(volumes)},
                     {"ephemeral-storage", FsStats(t, 100 * kGiB, 65536)},
                     {"process_stats", {{"process_count", 3 + p.containers.size()}}},
                     {"swap", {{"time", t}, {"swapUsageBytes", 0}}}};
    pod_docs.push_back(std::move(doc));
  }
  const u64 node_rx = 10000000000ull + static_cast<u64>(tick) * 15 * 1000000;
  auto system = [&](const char* name, u64 cpu, u64 ws) {
    return json::object{{"name", name},
                        {"startTime", start},
                        {"cpu", CpuStats(t, cpu, tick)},
                        {"memory", MemStats(t, ws, ws + 8 * kMiB, ws / 2, 0)}};
  };
  json::object node_doc{
      {"nodeName", node},
      {"systemContainers",
       json::array{system("kubelet", 40000000, 90 * kMiB), system("runtime", 25000000, 120 * kMiB),
                   system("pods", node_cpu - 200000000, node_ws - kGiB)}},
      {"startTime", start},
      {"cpu", CpuStats(t, node_cpu, tick)},
      {"memory", MemStats(t, node_ws, node_ws + 512 * kMiB, node_ws * 3 / 4, 32 * kGiB)},
      {"network", NetStats(t, node_rx, node_rx * 2 / 3)},
      {"fs", FsStats(t, 100 * kGiB, 20 * kGiB + static_cast<u64>(node_index) * kMiB)},
      {"runtime", {{"imageFs", FsStats(t, 100 * kGiB, 9 * kGiB)}, {"containerFs", FsStats(t, 100 * kGiB, 9 * kGiB)}}},
      {"rlimit", {{"time", t}, {"maxpid", 4194304}, {"curproc", 300 + pods.size() * 4}}},
      {"swap", {{"time", t}, {"swapAvailableBytes", 0}, {"swapUsageBytes", 0}}}};
  return json::serialize(json::object{{"node", std::move(node_doc)}, {"pods", std::move(pod_docs)}});
}

// ---- cAdvisor ----

namespace {

// One cgroup as cAdvisor labels and measures it.
struct Cgroup {
  std::string container;  // "" for the root and pod cgroups, "POD" for the sandbox
  std::string rest;       // the labels after "container" (id, image, name, namespace, pod)
  enum Kind { kRoot, kPodLevel, kSandbox, kApp } kind;
  ContainerUse use;
  bool limited;           // has a CPU quota: CFS counters are exported
  u64 periods, throttled; // CFS counters
};

using Out = fmt::memory_buffer;

void Family(Out& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <typename V>
void Line(Out& out, std::string_view name, const Cgroup& g, std::string_view extra, V value, long long ts) {
  fmt::format_to(std::back_inserter(out), "{}{{container=\"{}\",{}{}}} {} {}\n", name, g.container, extra, g.rest,
                 value, ts);
}

}  // namespace

std::string CadvisorMetrics(const std::string& node, int node_index, const std::vector<KubeletPod>& pods,
                            long long tick) {
  const long long ts = NowMillis();
  std::vector<Cgroup> groups;
  groups.push_back({"", "id=\"/\",image=\"\",name=\"\",namespace=\"\",pod=\"\"", Cgroup::kRoot,
                    {800000000, 6 * kGiB, 7 * kGiB, 5 * kGiB}, false, 0, 0});
  int app_count = 0;
  for (const auto& p : pods) {
    std::string uid = p.uid;
    for (char& ch : uid) ch = ch == '-' ? '_' : ch;
    const std::string pod_id = fmt::format("/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod{}.slice", uid);
    const std::string tail = fmt::format("namespace=\"{}\",pod=\"{}\"", p.ns, p.name);
    u64 pod_cpu = 1000000, pod_ws = kMiB;
    std::vector<Cgroup> apps;
    for (std::size_t c = 0; c < p.containers.size(); ++c, ++app_count) {
      const ContainerUse u = UseOf(node_index, p.index, static_cast<int>(c), tick);
      pod_cpu += u.nano_cores;
      pod_ws += u.working_set;
      const std::string id = ContainerId(p, static_cast<int>(c));
      const u64 periods = 1000 + static_cast<u64>(tick) * 150;
      const u64 throttled = app_count % 3 == 0 ? 50 + static_cast<u64>(tick) * 15 : 0;
      apps.push_back({p.containers[c],
                      fmt::format("id=\"{}/cri-containerd-{}.scope\",image=\"registry.example.com/{}/{}:1.4.3\","
                                  "name=\"{}\",{}",
                                  pod_id, id, p.containers[0], p.containers[c], id, tail),
                      Cgroup::kApp, u, true, periods, throttled});
    }
    const std::string sandbox = ContainerId(p, 99);
    groups.push_back({"", fmt::format("id=\"{}\",image=\"\",name=\"\",{}", pod_id, tail), Cgroup::kPodLevel,
                      {pod_cpu, pod_ws, pod_ws + 4 * kMiB, pod_ws - kMiB}, true, 1000 + static_cast<u64>(tick) * 150, 0});
    groups.push_back({"POD",
                      fmt::format("id=\"{}/cri-containerd-{}.scope\",image=\"registry.k8s.io/pause:3.9\",name=\"{}\",{}",
                                  pod_id, sandbox, sandbox, tail),
                      Cgroup::kSandbox, {1000000, kMiB / 2, kMiB, kMiB / 4}, false, 0, 0});
    for (auto& a : apps) groups.push_back(std::move(a));
  }

  Out out;
  out.reserve(groups.size() * 20000);
  auto w = std::back_inserter(out);
  Family(out, "cadvisor_version_info", "gauge",
         "A metric with a constant '1' value labeled by kernel version, OS version, docker version, cadvisor version & cadvisor revision.");
  fmt::format_to(w, "cadvisor_version_info{{cadvisorRevision=\"\",cadvisorVersion=\"\",dockerVersion=\"\","
                    "kernelVersion=\"6.1.0-18-cloud-amd64\",osVersion=\"Debian GNU/Linux 12 (\\\"bookworm\\\")\"}} 1\n");
  Family(out, "container_blkio_device_usage_total", "counter", "Blkio Device bytes usage");
  for (const auto& g : groups) {
    if (g.kind == Cgroup::kSandbox) continue;
    for (const char* op : {"Read", "Write"}) {
      Line(out, "container_blkio_device_usage_total", g,
           fmt::format("device=\"/dev/nvme0n1\",major=\"259\",minor=\"0\",operation=\"{}\",", op),
           g.use.working_set / 8 + static_cast<u64>(tick) * 4096, ts);
    }
  }
  Family(out, "container_cpu_cfs_periods_total", "counter", "Number of elapsed enforcement period intervals.");
  for (const auto& g : groups) {
    if (g.limited) Line(out, "container_cpu_cfs_periods_total", g, "", g.periods, ts);
  }
  Family(out, "container_cpu_cfs_throttled_periods_total", "counter", "Number of throttled period intervals.");
  for (const auto& g : groups) {
    if (g.limited) Line(out, "container_cpu_cfs_throttled_periods_total", g, "", g.throttled, ts);
  }
  Family(out, "container_cpu_cfs_throttled_seconds_total", "counter", "Total time duration the container has been throttled.");
  for (const auto& g : groups) {
    if (g.limited) Line(out, "container_cpu_cfs_throttled_seconds_total", g, "", static_cast<double>(g.throttled) * 0.0123, ts);
  }
  Family(out, "container_cpu_load_average_10s", "gauge", "Value of container cpu load average over the last 10 seconds.");
  for (const auto& g : groups) Line(out, "container_cpu_load_average_10s", g, "", 0, ts);
  const double secs = static_cast<double>(tick + 1000) * 15;
  Family(out, "container_cpu_system_seconds_total", "counter", "Cumulative system cpu time consumed in seconds.");
  for (const auto& g : groups) {
    Line(out, "container_cpu_system_seconds_total", g, "", static_cast<double>(g.use.nano_cores) * secs / 4e9, ts);
  }
  Family(out, "container_cpu_usage_seconds_total", "counter", "Cumulative cpu time consumed in seconds.");
  for (const auto& g : groups) {
    Line(out, "container_cpu_usage_seconds_total", g, "cpu=\"total\",", static_cast<double>(g.use.nano_cores) * secs / 1e9, ts);
  }
  Family(out, "container_cpu_user_seconds_total", "counter", "Cumulative user cpu time consumed in seconds.");
  for (const auto& g : groups) {
    Line(out, "container_cpu_user_seconds_total", g, "", static_cast<double>(g.use.nano_cores) * secs * 3 / 4e9, ts);
  }
  Family(out, "container_file_descriptors", "gauge", "Number of open file descriptors for the container.");
  for (const auto& g : groups) Line(out, "container_file_descriptors", g, "", g.kind == Cgroup::kApp ? 24 : 0, ts);
  // Filesystem series: the root cgroup also reports a mount whose name /proc/mounts escapes.
  static const std::pair<const char*, const char*> kFs[] = {
      {"container_fs_inodes_free", "Number of available Inodes"},
      {"container_fs_inodes_total", "Number of Inodes"},
      {"container_fs_io_current", "Number of I/Os currently in progress"},
      {"container_fs_io_time_seconds_total", "Cumulative count of seconds spent doing I/Os"},
      {"container_fs_io_time_weighted_seconds_total", "Cumulative weighted I/O time in seconds"},
      {"container_fs_limit_bytes", "Number of bytes that can be consumed by the container on this filesystem."},
      {"container_fs_read_seconds_total", "Cumulative count of seconds spent reading"},
      {"container_fs_reads_bytes_total", "Cumulative count of bytes read"},
      {"container_fs_reads_merged_total", "Cumulative count of reads merged"},
      {"container_fs_reads_total", "Cumulative count of reads completed"},
      {"container_fs_sector_reads_total", "Cumulative count of sector reads completed"},
      {"container_fs_sector_writes_total", "Cumulative count of sector writes completed"},
      {"container_fs_usage_bytes", "Number of bytes that are consumed by the container on this filesystem."},
      {"container_fs_write_seconds_total", "Cumulative count of seconds spent writing"},
      {"container_fs_writes_bytes_total", "Cumulative count of bytes written"},
      {"container_fs_writes_merged_total", "Cumulative count of writes merged"},
      {"container_fs_writes_total", "Cumulative count of writes completed"},
  };
  for (std::size_t f = 0; f < std::size(kFs); ++f) {
    const auto [name, help] = kFs[f];
    Family(out, name, f == 2 || f == 5 || f == 12 ? "gauge" : "counter", help);
    for (const auto& g : groups) {
      if (g.kind == Cgroup::kSandbox || g.kind == Cgroup::kPodLevel) continue;
      Line(out, name, g, "device=\"/dev/nvme0n1p1\",", (f + 1) * 1000 + static_cast<u64>(tick) * f, ts);
      if (g.kind == Cgroup::kRoot) {
        Line(out, name, g, "device=\"/mnt/shared\\\\040data\",", (f + 1) * 10, ts);
      }
    }
  }
  Family(out, "container_last_seen", "gauge", "Last time a container was seen by the exporter");
  for (const auto& g : groups) Line(out, "container_last_seen", g, "", ts / 1000, ts);
  static const std::pair<const char*, const char*> kMem[] = {
      {"container_memory_cache", "Number of bytes of page cache memory."},
      {"container_memory_failcnt", "Number of memory usage hits limits"},
      {"container_memory_mapped_file", "Size of memory mapped files in bytes."},
      {"container_memory_max_usage_bytes", "Maximum memory usage recorded in bytes"},
      {"container_memory_rss", "Size of RSS in bytes."},
      {"container_memory_swap", "Container swap usage in bytes."},
      {"container_memory_usage_bytes", "Current memory usage in bytes, including all memory regardless of when it was accessed"},
      {"container_memory_working_set_bytes", "Current working set in bytes."},
  };
  for (const auto& [name, help] : kMem) {
    Family(out, name, std::string_view(name) == "container_memory_failcnt" ? "counter" : "gauge", help);
    for (const auto& g : groups) {
      const std::string_view n = name;
      u64 v = n == "container_memory_rss"                 ? g.use.rss
              : n == "container_memory_usage_bytes"       ? g.use.usage
              : n == "container_memory_working_set_bytes" ? g.use.working_set
              : n == "container_memory_max_usage_bytes"   ? g.use.usage + 16 * kMiB
              : n == "container_memory_cache"             ? g.use.usage - g.use.working_set
              : n == "container_memory_mapped_file"       ? kMiB
                                                          : 0;
      Line(out, name, g, "", v, ts);
    }
  }
  Family(out, "container_memory_failures_total", "counter", "Cumulative count of memory allocation failures.");
  for (const auto& g : groups) {
    for (const char* type : {"pgfault", "pgmajfault"}) {
      for (const char* scope : {"container", "hierarchy"}) {
        Line(out, "container_memory_failures_total", g,
             fmt::format("failure_type=\"{}\",scope=\"{}\",", type, scope),
             std::string_view(type) == "pgfault" ? g.use.working_set / 4096 : 3, ts);
      }
    }
  }
  static const char* kNet[] = {"receive_bytes", "receive_errors", "receive_packets_dropped", "receive_packets",
                               "transmit_bytes", "transmit_errors", "transmit_packets_dropped", "transmit_packets"};
  for (const char* what : kNet) {
    const std::string name = fmt::format("container_network_{}_total", what);
    Family(out, name, "counter", fmt::format("Cumulative count of {} while {}", what, what[0] == 'r' ? "receiving" : "transmitting"));
    for (const auto& g : groups) {
      if (g.kind != Cgroup::kSandbox && g.kind != Cgroup::kRoot) continue;
      Line(out, name, g, "interface=\"eth0\",", 1000000 + static_cast<u64>(tick) * 15000, ts);
    }
  }
  Family(out, "container_oom_events_total", "counter", "Count of out of memory events observed for the container");
  for (const auto& g : groups) Line(out, "container_oom_events_total", g, "", 0, ts);
  Family(out, "container_processes", "gauge", "Number of processes running inside the container.");
  for (const auto& g : groups) Line(out, "container_processes", g, "", g.kind == Cgroup::kApp ? 2 : 1, ts);
  Family(out, "container_sockets", "gauge", "Number of open sockets for the container.");
  for (const auto& g : groups) Line(out, "container_sockets", g, "", g.kind == Cgroup::kApp ? 6 : 0, ts);
  Family(out, "container_spec_cpu_period", "gauge", "CPU period of the container.");
  for (const auto& g : groups) {
    if (g.limited) Line(out, "container_spec_cpu_period", g, "", 100000, ts);
  }
  Family(out, "container_spec_cpu_quota", "gauge", "CPU quota of the container.");
  for (const auto& g : groups) {
    if (g.limited) Line(out, "container_spec_cpu_quota", g, "", 50000, ts);
  }
  Family(out, "container_spec_cpu_shares", "gauge", "CPU share of the container.");
  for (const auto& g : groups) Line(out, "container_spec_cpu_shares", g, "", g.kind == Cgroup::kSandbox ? 2 : 102, ts);
  Family(out, "container_spec_memory_limit_bytes", "gauge", "Memory limit for the container.");
  for (const auto& g : groups) Line(out, "container_spec_memory_limit_bytes", g, "", g.kind == Cgroup::kApp ? 512 * kMiB : 0, ts);
  Family(out, "container_spec_memory_reservation_limit_bytes", "gauge", "Memory reservation limit for the container.");
  for (const auto& g : groups) Line(out, "container_spec_memory_reservation_limit_bytes", g, "", 0, ts);
  Family(out, "container_spec_memory_swap_limit_bytes", "gauge", "Memory swap limit for the container.");
  for (const auto& g : groups) Line(out, "container_spec_memory_swap_limit_bytes", g, "", 0, ts);
  Family(out, "container_start_time_seconds", "gauge", "Start time of the container since unix epoch in seconds.");
  for (const auto& g : groups) Line(out, "container_start_time_seconds", g, "", 1.7963604e+09, ts);
  Family(out, "container_tasks_state", "gauge", "Number of tasks in given state");
  for (const auto& g : groups) {
    for (const char* state : {"iowait", "running", "sleeping", "stopped", "uninterruptible"}) {
      Line(out, "container_tasks_state", g, fmt::format("state=\"{}\",", state),
           std::string_view(state) == "sleeping" ? 4 : 0, ts);
    }
  }
  Family(out, "container_threads", "gauge", "Number of threads running inside the container");
  for (const auto& g : groups) Line(out, "container_threads", g, "", g.kind == Cgroup::kApp ? 11 : 1, ts);
  Family(out, "container_threads_max", "gauge", "Maximum number of threads allowed inside the container, infinity if value is zero");
  for (const auto& g : groups) Line(out, "container_threads_max", g, "", g.kind == Cgroup::kRoot ? 4194304 : 0, ts);
  Family(out, "container_ulimits_soft", "gauge",
         "Soft ulimit values for the container root process. Unlimited if -1, except priority and nice");
  for (const auto& g : groups) {
    if (g.kind == Cgroup::kApp) Line(out, "container_ulimits_soft", g, "ulimit=\"max_open_files\",", 1048576, ts);
  }
  Family(out, "container_scrape_error", "gauge", "1 if there was an error while getting container metrics, 0 otherwise");
  fmt::format_to(w, "container_scrape_error 0\n");
  Family(out, "machine_cpu_cores", "gauge", "Number of logical CPU cores.");
  fmt::format_to(w, "machine_cpu_cores{{boot_id=\"{0}\",machine_id=\"{0}\",system_uuid=\"ec2{1:05d}\"}} 8\n",
                 fmt::format("{:08x}-node-{:04d}", node_index * 2654435761u, node_index), node_index);
  Family(out, "machine_memory_bytes", "gauge", "Amount of memory installed on the machine.");
  fmt::format_to(w, "machine_memory_bytes{{boot_id=\"{0}\",machine_id=\"{0}\",system_uuid=\"ec2{1:05d}\"}} 3.3291362304e+10\n",
                 fmt::format("{:08x}-node-{:04d}", node_index * 2654435761u, node_index), node_index);
  (void)node;
  return fmt::to_string(out);
}

// ---- kubelet ----

std::string KubeletMetrics(const std::string& node) {
  Out out;
  auto w = std::back_inserter(out);
  Family(out, "apiserver_audit_event_total", "counter", "[ALPHA] Counter of audit events generated and sent to the audit backend.");
  fmt::format_to(w, "apiserver_audit_event_total 0\n");
  Family(out, "go_gc_duration_seconds", "summary", "A summary of the pause duration of garbage collection cycles.");
  for (const char* q : {"0", "0.25", "0.5", "0.75", "1"}) {
    fmt::format_to(w, "go_gc_duration_seconds{{quantile=\"{}\"}} {}\n", q, 2.1e-05 + std::atof(q) * 1e-03);
  }
  fmt::format_to(w, "go_gc_duration_seconds_sum 0.416171806\ngo_gc_duration_seconds_count 3721\n");
  Family(out, "go_goroutines", "gauge", "Number of goroutines that currently exist.");
  fmt::format_to(w, "go_goroutines 412\n");
  auto histogram = [&](std::string_view name, std::string_view help, std::string_view labels,
                       std::initializer_list<double> bounds, double scale) {
    Family(out, name, "histogram", help);
    const std::string sep = labels.empty() ? "" : ",";
    long long cum = 0;
    for (double b : bounds) {
      cum += static_cast<long long>(std::max(1.0, 40 - b * scale));
      fmt::format_to(w, "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep, b, cum);
    }
    fmt::format_to(w, "{}_bucket{{{}{}le=\"+Inf\"}} {}\n", name, labels, sep, cum + 3);
    const std::string wrapped = labels.empty() ? "" : fmt::format("{{{}}}", labels);
    fmt::format_to(w, "{}_sum{} {}\n{}_count{} {}\n", name, wrapped, cum * 0.37, name, wrapped, cum + 3);
  };
  histogram("kubelet_pod_start_duration_seconds",
            "[ALPHA] Duration in seconds from kubelet seeing a pod for the first time to the pod starting to run", "",
            {0.5, 1, 2, 3, 4, 5, 6, 8, 10, 20, 30, 45, 60, 120, 180, 240, 300, 360, 480, 600, 900, 1200, 1800, 2700, 3600}, 1);
  histogram("kubelet_pleg_relist_duration_seconds", "[ALPHA] Duration in seconds for relisting pods in PLEG.", "",
            {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}, 4);
  for (const char* verb : {"GET", "PATCH", "POST", "PUT"}) {
    histogram("rest_client_request_duration_seconds",
              "[ALPHA] Request latency in seconds. Broken down by verb, and host.",
              fmt::format("host=\"[::1]:6443\",verb=\"{}\"", verb),
              {0.005, 0.025, 0.1, 0.25, 0.5, 1, 2, 4, 8, 15, 30, 60}, 2);
  }
  for (const char* op : {"volume_attach", "volume_mount", "volume_unmount", "verify_controller_attached_volume"}) {
    histogram("storage_operation_duration_seconds", "[ALPHA] Storage operation duration",
              fmt::format("migrated=\"false\",operation_name=\"{}\",status=\"success\",volume_plugin=\"kubernetes.io/csi:ebs.csi.aws.com\"", op),
              {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 25, 50, 120, 300, 600}, 3);
  }
  Family(out, "kubelet_running_pods", "gauge", "[ALPHA] Number of pods that have a running pod sandbox");
  fmt::format_to(w, "kubelet_running_pods 41\n");
  Family(out, "kubelet_running_containers", "gauge", "[ALPHA] Number of containers currently running");
  for (const char* state : {"created", "exited", "running", "unknown"}) {
    fmt::format_to(w, "kubelet_running_containers{{container_state=\"{}\"}} {}\n", state,
                   std::string_view(state) == "running" ? 82 : 1);
  }
  Family(out, "rest_client_requests_total", "counter", "[ALPHA] Number of HTTP requests, partitioned by status code, method, and host.");
  for (const char* code : {"200", "201", "403", "404", "409", "<error>"}) {
    for (const char* method : {"GET", "PATCH", "POST", "PUT"}) {
      fmt::format_to(w, "rest_client_requests_total{{code=\"{}\",host=\"[::1]:6443\",method=\"{}\"}} {}\n", code, method,
                     std::string_view(code) == "200" ? 128394 : 7);
    }
  }
  Family(out, "kubelet_http_requests_total", "counter",
         "[ALPHA] Number of the http requests received since the server started\\nby path and method.");
  for (const char* path : {"/stats/summary", "/metrics", "/metrics/cadvisor", "/metrics/probes", "/pods", "/healthz"}) {
    fmt::format_to(w,
                   "kubelet_http_requests_total{{long_running=\"false\",method=\"GET\",path=\"{}\",server_type=\"readwrite\"}} {}\n",
                   path, 5000 + std::string_view(path).size());
  }
  Family(out, "kubernetes_feature_enabled", "gauge", "[BETA] This metric records the data about the stage and enablement of a k8s feature.");
  static const char* kGates[] = {"APIListChunking", "APIPriorityAndFairness", "AnyVolumeDataSource", "CPUManager",
                                 "CSIMigrationPortworx", "ConsistentListFromCache", "ContextualLogging",
                                 "DevicePluginCDIDevices", "DynamicResourceAllocation", "GracefulNodeShutdown",
                                 "InPlacePodVerticalScaling", "KubeletTracing", "MemoryManager", "NodeSwap",
                                 "PodReadyToStartContainersCondition", "SidecarContainers", "TopologyManager",
                                 "UserNamespacesSupport", "WatchList"};
  for (std::size_t i = 0; i < std::size(kGates); ++i) {
    fmt::format_to(w, "kubernetes_feature_enabled{{name=\"{}\",stage=\"{}\"}} {}\n", kGates[i],
                   i % 3 == 0 ? "" : (i % 3 == 1 ? "BETA" : "ALPHA"), i % 3 == 2 ? 0 : 1);
  }
  Family(out, "kubelet_node_name", "gauge", "[ALPHA] The node's name. The count is always 1.");
  fmt::format_to(w, "kubelet_node_name{{node=\"{}\"}} 1\n", node);
  Family(out, "kubernetes_build_info", "gauge",
         "[ALPHA] A metric with a constant '1' value labeled by major, minor, git version, git commit, git tree state, build date, Go version, and compiler from which Kubernetes was built, and platform on which it is running.");
  fmt::format_to(w,
                 "kubernetes_build_info{{build_date=\"2024-06-11T20:20:00Z\",compiler=\"gc\",git_commit=\"39683505b630ff2121012f3c5b16215a1449d5ed\","
                 "git_tree_state=\"clean\",git_version=\"v1.30.2\",go_version=\"go1.22.4\",major=\"1\",minor=\"30\",platform=\"linux/amd64\"}} 1\n");
  Family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  fmt::format_to(w, "process_cpu_seconds_total 21814.31\n");
  Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  fmt::format_to(w, "process_resident_memory_bytes 1.21233408e+08\n");
  Family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  fmt::format_to(w, "process_start_time_seconds 1.79636040012e+09\n");
  return fmt::to_string(out);
}

// ---- Prometheus ----

namespace {

HttpReply PromJson(int code, json::object body) {
  HttpReply r;
  r.code = code;
  r.content_type = "application/json";
  r.body = json::serialize(body);
  return r;
}

HttpReply BadData(const std::string& message) {
  return PromJson(400, {{"status", "error"}, {"errorType", "bad_data"}, {"error", message}});
}

// Where the brackets of a query stop balancing: the message Prometheus gives, or "" when balanced.
std::string UnbalancedAt(const std::string& q) {
  std::string open;
  bool quoted = false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"' && (i == 0 || q[i - 1] != '\\')) quoted = !quoted;
    if (quoted) continue;
    if (c == '(' || c == '[' || c == '{') open.push_back(c);
    if (c == ')' || c == ']' || c == '}') {
      const char want = c == ')' ? '(' : (c == ']' ? '[' : '{');
      if (open.empty() || open.back() != want) {
        return fmt::format("1:{}: parse error: unexpected right {}", i + 1,
                           c == ')' ? "parenthesis ')'" : (c == ']' ? "bracket ']'" : "brace '}'"));
      }
      open.pop_back();
    }
  }
  if (open.empty()) return "";
  return fmt::format("1:{}: parse error: unclosed left {}", q.size() + 1,
                     open.back() == '(' ? "parenthesis" : (open.back() == '[' ? "bracket" : "brace"));
}

// A Prometheus timestamp parameter: Unix seconds, possibly fractional.
std::optional<double> Timestamp(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  if (end != it->second.c_str() + it->second.size()) return std::nullopt;
  return v;
}

// The text Prometheus gives a sample value.
std::string PromValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// The series every selector of the fake server matches: two scrape targets and a down one.
json::array Targets() {
  return json::array{
      json::object{{"__name__", "up"}, {"instance", "10.244.0.12:9090"}, {"job", "prometheus"}},
      json::object{{"__name__", "up"}, {"instance", "10.244.1.7:9100"}, {"job", "node-exporter"}},
      json::object{{"__name__", "up"}, {"instance", "10.244.2.3:8080"}, {"job", "kubernetes-pods"},
                   {"pod", "web-0"}, {"namespace", "default"}},
  };
}

double SeriesValue(std::size_t series, double t) {
  return series == 2 ? 0 : 1 + std::fmod(t / 60 + static_cast<double>(series), 3);
}

json::array Matrix(double start, double end, double step) {
  json::array result;
  const json::array targets = Targets();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    json::array values;
    for (double t = start; t <= end; t += step) {
      values.push_back(json::array{t, PromValue(SeriesValue(i, t))});
    }
    result.push_back(json::object{{"metric", targets[i]}, {"values", std::move(values)}});
  }
  return result;
}

}  // namespace

HttpReply PrometheusReply(const std::string& path, const std::map<std::string, std::string>& query) {
  auto qit = query.find("query");
  const std::string expr = qit == query.end() ? "" : qit->second;
  if (expr.empty()) {
    return BadData("invalid parameter \"query\": 1:1: parse error: no expression found in input");
  }
  if (std::string at = UnbalancedAt(expr); !at.empty()) return BadData("invalid parameter \"query\": " + at);
  auto success = [](const char* type, json::value result) {
    return PromJson(200, {{"status", "success"}, {"data", {{"resultType", type}, {"result", std::move(result)}}}});
  };
  if (path == "api/v1/query_range") {
    auto start = Timestamp(query, "start");
    auto end = Timestamp(query, "end");
    auto step = Timestamp(query, "step");
    if (!start) return BadData("invalid parameter \"start\": cannot parse \"\" to a valid timestamp");
    if (!end) return BadData("invalid parameter \"end\": cannot parse \"\" to a valid timestamp");
    if (*end < *start) return BadData("invalid parameter \"end\": end timestamp must not be before start time");
    if (!step || *step <= 0) {
      return BadData("invalid parameter \"step\": zero or negative query resolution step widths are not accepted. "
                     "Try a positive integer");
    }
    if ((*end - *start) / *step > 11000) {
      return BadData("exceeded maximum resolution of 11,000 points per timeseries. Try decreasing the query "
                     "resolution (?step=XX)");
    }
    return success("matrix", Matrix(*start, *end, *step));
  }
  const double t = Timestamp(query, "time").value_or(static_cast<double>(std::time(nullptr)));
  char* num_end = nullptr;
  const double literal = std::strtod(expr.c_str(), &num_end);
  if (num_end == expr.c_str() + expr.size()) return success("scalar", json::array{t, PromValue(literal)});
  if (expr == "time()") return success("scalar", json::array{t, PromValue(t)});
  if (expr.back() == ']') return success("matrix", Matrix(t - 240, t, 60));
  json::array result;
  const json::array targets = Targets();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    result.push_back(json::object{{"metric", targets[i]}, {"value", json::array{t, PromValue(SeriesValue(i, t))}}});
  }
  return success("vector", std::move(result));
}

}  // namespace torvane::fakeapi
