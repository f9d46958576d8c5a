#include "cmd/torvaned/daemon_flags.h"

namespace torvane::torvaned {

void DefineFlags(base::FlagSet& fs, Options& o) {
  fs.IntVar(&o.port, "port", 5171, "port to listen on (0 = random)");
  fs.StringVar(&o.host, "host", "127.0.0.1", "bind address (use 0.0.0.0 only in-cluster)");
  fs.StringVar(&o.token, "token", "", "auth token (default: $TORVANE_TOKEN, or random)");
  fs.StringVar(&o.db, "db", "", R"(persistence: "" (memory), "sqlite:<path>", or "postgres://…")");
  fs.IntVar(&o.retention_days, "retention-days", 14, "journal retention; 0 disables pruning");
  fs.StringVar(&o.watch, "watch", "", "comma-separated contexts to watch from boot (fleet mode)");
  fs.StringVar(&o.webhook, "webhook", "", "POST critical alerts to this URL (ntfy/Slack/…)");
  fs.BoolVar(&o.in_cluster, "in-cluster", false, "use the pod service account instead of kubeconfig");
  fs.StringVar(&o.watch_scope, "watch-scope", "all",
               R"(generic resource watching: "all" (eager, default) or "lazy" (on-demand, idle-reaped))");
  fs.BoolVar(&o.ui, "ui", false, "serve the embedded web UI (implied by --in-cluster)");
  fs.StringVar(&o.log, "log", "", "write the log to this file, size-capped and rotated (default: stderr, unbounded)");
  fs.IntVar(&o.log_max_mb, "log-max-mb", 16, "size cap for --log, per generation; two generations are kept");
  fs.StringVar(&o.rules, "rules", "",
               "directory of custom CEL check rules (*.yaml); see src/engine/checks");
  fs.StringVar(&o.packs, "packs", "",
               "directory of resource packs (*.yaml); described custom resources render first-class — see "
               "src/engine/pack");
  fs.StringVar(&o.prometheus, "prometheus", "",
               "in-cluster Prometheus as <namespace>/<service>[:<port>]; lets pack descriptors read metrics by "
               "PromQL (the `prom` variable)");
  fs.StringVar(&o.token_file, "token-file", "",
               "read the auth token from this file, creating it with a random value first if missing");
}

}  // namespace torvane::torvaned
