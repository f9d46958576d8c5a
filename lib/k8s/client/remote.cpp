// Exec and port-forward over WebSocket: the parts of remote.h that do not touch the network.
#include "lib/k8s/client/remote.h"

#include <charconv>

namespace torvane::k8s {

std::optional<int> ExitCode(const base::Error& err) {
  if (!err.Is(kExitTag)) return std::nullopt;
  const std::string& m = err.Message();
  const auto colon = m.rfind(": ");
  if (colon == std::string::npos) return std::nullopt;
  int code = 0;
  auto r = std::from_chars(m.data() + colon + 2, m.data() + m.size(), code);
  if (r.ec != std::errc()) return std::nullopt;
  return code;
}

base::Result<std::unique_ptr<Executor>> NewExecutor(std::shared_ptr<Client>, std::string, std::string, ExecOptions) {
  return base::Fail("exec over WebSocket is not built yet");
}

base::Result<std::unique_ptr<PortForwarder>> NewPortForwarder(std::shared_ptr<Client>, std::string, std::string,
                                                              std::vector<std::string>, std::vector<std::string>,
                                                              std::shared_ptr<base::StopSignal>,
                                                              std::shared_ptr<base::StopSignal>) {
  return base::Fail("port-forward over WebSocket is not built yet");
}

}  // namespace torvane::k8s
