// How the live lists fill rows and cells: the common row constructor, the formatters of ages, CPU and
// memory, the composite cells several kinds share (usage with a bar, label selector, joined lists,
// key lists), and the pod rules behind pod and workload rows. Event rows are in event_rows.h, the
// cell of a container's last termination in detail.h.
//
// Display conventions: a cell without a known value shows "–" (U+2013) with tone "muted"; a text cut
// for length ends in "…" (U+2026); a list in one cell shows at most 8 items followed by " +N more".
//
// Pure functions of their arguments (and of the clock handed in); they never fail and never modify
// the objects they read. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/k8s/object.h"
#include "lib/k8s/typed.h"
#include "src/kube/event_rows.h"
#include "src/kube/rows.h"

namespace torvane::metrics {
struct VolumeUsage;
}

namespace torvane::kube {

// The text of a cell without a known value (tone "muted").
inline constexpr std::string_view kNoValue = "\u2013";

// The five tones; the empty tone means none.
inline constexpr std::string_view kToneOK = "ok";
inline constexpr std::string_view kToneWarn = "warn";
inline constexpr std::string_view kToneErr = "err";
inline constexpr std::string_view kToneMuted = "muted";
inline constexpr std::string_view kToneAccent = "accent";

// ---- Rows and cells ----------------------------------------------------------------------------

// A row with ID ("namespace/name", or "/name" for an empty namespace), Name, Namespace and Created
// set, no cells, no pod extras and no labels. `created` is a creation timestamp as objects carry it
// (RFC 3339); Created is that time in UTC to the second ("2024-05-01T09:30:00Z"), empty when the
// text is empty or not a time.
Row baseRow(std::string_view name, std::string_view ns, std::string_view created);
// The same for a time value; the zero time leaves Created empty.
Row baseRow(std::string_view name, std::string_view ns, base::SysTime created);

// A cell without a bar.
Cell cell(std::string_view text, std::string_view tone);
// A cell with a bar of (used, capacity) when capacity > 0, else without a bar.
Cell barCell(std::string_view text, std::string_view tone, double used, double capacity);

// ---- Formatters ---------------------------------------------------------------------------------

// Millicores: "–" for m <= 0; below 1000 whole millicores rounded half up ("249m"); else cores with
// at most two decimals ("1c", "1.5c", "1.25c").
std::string fmtCPU(double m);
// Bytes: "–" for b <= 0; "%dKi" below 1 MiB, "%dMi" below 1 GiB (truncated), else "%.1fGi".
std::string fmtMem(double b);

// The filled share of a volume in percent, when its capacity is above 0 and its used figure was
// measured.
std::optional<double> diskPct(const metrics::VolumeUsage& u);

using Formatter = std::string (*)(double);
// A usage figure against its limit (or, without one, its request, marked " req"), tone "muted":
// "250m / 1c" with a bar when measured, the reference alone when not, "–" with neither.
Cell usageCell(bool measured, Formatter f, double used, double request, double limit);
// Writes the cells "cpu" (fmtCPU) and "mem" (fmtMem) of usageCell into the row.
void usageCells(Row& row, bool cpu_measured, bool mem_measured, double cpu_used, double mem_used, double cpu_req,
                double cpu_lim, double mem_req, double mem_lim);

// Writes the cell "selector" (the standard text form, "app=web,tier in (a,b)", no tone) when the
// structured selector is present, converts and is not empty; otherwise writes nothing.
void selectorCell(Row& row, k8s::Value selector);

// At most 8 of the items (each longer than 40 code points cut to 39 and "…"), joined by ", ",
// followed by " +N more" when `total` exceeds the items shown; the given tone, no bar.
Cell joinedCellOf(const std::vector<std::string>& items, std::size_t total, std::string_view tone);
Cell joinedCell(const std::vector<std::string>& items, std::string_view tone);

// "empty" (muted) without keys; else "N: " and the first 8 keys in byte order (cut as above),
// followed by " +N more" for the rest; no tone.
Cell keysCell(std::vector<std::string> keys);

// ---- Pods ---------------------------------------------------------------------------------------

// The pod's status word and tone (engine::PodStatus) as a cell.
Cell podStatus(const k8s::Pod& pod);
// The last termination among the running containers' statuses: the state ("terminated" of
// lastState) with the latest finish time, the earliest listed of equal ones; nullopt when none.
// (lastExitCell of detail.h shows it.)
std::optional<k8s::Value> lastTermination(const k8s::Pod& pod);
// A running container waits with ErrImagePull, CrashLoopBackOff, ImagePullBackOff,
// CreateContainerError or CreateContainerConfigError, or the pod's phase is "Failed".
bool podIsFailing(const k8s::Pod& pod);

}  // namespace torvane::kube
