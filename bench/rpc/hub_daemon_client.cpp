/*
 * Drives benchmark clients as child processes of the same executable and gathers what they
 * observe. Client spawns the child with flags that RunClient parses; the child then opens its
 * streams and prints one text report per line on standard output. A reader thread in the parent
 * passes those lines to Observed::Apply, except the "dumped" and "updated" answers, which wake the
 * caller waiting in Dump or Change. Commands go the other way, as lines on the child's standard
 * input, until "quit" or end of input. Flag names, field order and field counts must agree on both
 * sides.
 */
#include "bench/rpc/hub_daemon_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/connect/codec.h"
#include "torvane/v1/torvane.pb.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the parent's environment.
extern char** environ;

namespace torvane::bench::hubd {
namespace {

// The first `n` - 1 space-separated fields of `line`, then the rest of it as the n-th.
std::vector<std::string_view> Fields(std::string_view line, std::size_t n) {
  // The views point into the caller's text, which must outlive them. Fields("dump 7 /tmp/a b", 3)
  // gives "dump", "7" and "/tmp/a b"; a line with too few spaces gives fewer than `n` fields, so
  // callers check the size.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(line.substr(0, sp));
    line.remove_prefix(sp + 1);
  }
  out.push_back(line);
  return out;
}

// atol needs a terminated string, which a view does not promise, hence the copy. Text without a
// leading number gives 0.
long Num(std::string_view field) { return std::atol(std::string(field).c_str()); }

// ---- the client process

// Report lines go out whole, from any thread of the client.
std::mutex g_out_mu;
// A pipe may take only part of a write, so the loop goes on with the remainder while still holding
// the lock; letting go between parts would allow another thread's line into the middle.
void Emit(const std::string& lines) {
  if (lines.empty()) return;
  std::lock_guard lock(g_out_mu);
  std::string_view rest = lines;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the benchmark has gone
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A text as the end of a report line: on one line.
std::string OneLine(std::string text) {
  // The reader splits its input at '\n', so a newline inside the text would cut the report in two.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? "-" : text;
}

// The message of a Connect end-of-stream JSON ({"error":{"code":...,"message":"..."}}), "ok" without an
// error. Escapes are left as they are: the text is only shown.
std::string EndText(std::string_view json) {
  if (json.find("\"error\"") == std::string_view::npos) return "ok";
  const std::string_view key = "\"message\":\"";
  const std::size_t at = json.find(key);
  // An error without a message is shown as the whole JSON.
  if (at == std::string_view::npos) return std::string(json);
  // Stops at the first quote without a backslash before it: from "message":"no \"x\" here" it
  // takes no \"x\" here. An unterminated message runs to the end of the input.
  std::size_t end = at + key.size();
  while (end < json.size() && !(json[end] == '"' && json[end - 1] != '\\')) ++end;
  return std::string(json.substr(at + key.size(), end - at - key.size()));
}

// Every Stream keeps a reference to this, so it is filled completely before the first one starts
// and outlives them all.
struct ClientArgs {
  std::uint16_t port = 0;
  std::string token;
  ClientSpec spec;
  std::vector<std::string> ids;
};

// Connect's streaming protocol wraps even a single request message in an envelope, so
// Content-Length counts the five-byte prefix too: a 20-byte payload makes a 25-byte body.
std::string EventsRequest(const ClientArgs& a, const std::string& id) {
  v1::EventsRequest req;
  req.set_session_id(id);
  for (const std::string& t : a.spec.topics) req.add_topics(t);
  std::string payload = req.SerializeAsString();
  if (a.spec.json) payload = connect::Marshal(req, connect::Codec::kJson).value_or("");
  const std::string body = connect::MakeEnvelope(0, payload);
  return fmt::format("POST /torvane.v1.TorvaneService/Events HTTP/1.1\r\nHost: 127.0.0.1\r\nx-torvane-token: {}\r\n"
                     "Content-Type: application/connect+{}\r\nContent-Length: {}\r\n\r\n{}",
                     a.token, a.spec.json ? "json" : "proto", body.size(), body);
}

// One session's stream that reads, on a thread of its own: it decodes every envelope into the lists it
// holds and reports them.
class Stream {
 public:
  // rng_ is seeded from the member id_, as the parameter has been moved from by then; this relies
  // on id_ being declared before rng_. The seed depends on the id alone, so a session's random
  // pauses do not depend on the other sessions.
  Stream(const ClientArgs& a, std::string id, const std::atomic<bool>& stop)
      : a_(a), id_(std::move(id)), stop_(stop), rng_(std::hash<std::string>{}(id_)) {}

  // Each pass is one connection, numbered from 1 in its "open" report. A status other than 200
  // skips the reading but not the retry, so with reconnect set a refused session tries again after
  // 200 ms.
  void Run() {
    for (long n = 1; !stop_.load(); ++n) {
      Conn c(a_.port, a_.spec.rcvbuf, a_.spec.mss);
      c.Send(EventsRequest(a_, id_));
      Emit(fmt::format("open {} {} {}\n", id_, Stamp(Clock::now()), n));
      const int code = c.ReadHead(Clock::now() + kCallLimit);
      Emit(fmt::format("head {} {} {}\n", id_, Stamp(Clock::now()), code));
      if (code == 200) Read(c);
      if (!a_.spec.reconnect || stop_.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // an id is free once its call ended
    }
  }

  // Writes the rows it holds, a line each: "ID TOPIC ROW SEQ".
  void Dump(std::ostream& out) {
    // Read holds the same lock while it works through a chunk's envelopes, so a dump shows the
    // lists between two chunks, never in the middle of an envelope. The rows come in no particular
    // order.
    std::lock_guard lock(mu_);
    for (const auto& [topic, list] : lists_) {
      for (const auto& [row, seq] : list.rows) out << id_ << ' ' << topic << ' ' << row << ' ' << seq << '\n';
    }
  }

 private:
  struct List {
    std::unordered_map<std::string, long> rows;  // row id -> its "bench-seq" label (-1: none)
    // Sum of RowHash over the rows, wrapping at 64 bits. A sum does not depend on order, so one
    // row can be added or taken out without going through the others.
    std::uint64_t digest = 0;
    // Sequence numbers already reported. A snapshot does not clear it, so a row sent again after a
    // reconnect gives no second "seen" report.
    std::set<long> seen;
  };

  // Reads one connection to its end. A pass decodes the last chunk, rests if a burst is over,
  // checks for stop, then reads again under one of three regimes: envelopes per tick, bytes per
  // second, or as much as there is. Every way out emits an "end" report: "eos", "closed" or
  // "left".
  void Read(Conn& c) {
    bool chunked = false;
    // Body bytes already taken in by now count towards the rate and the first burst, and are
    // decoded before the first read.
    std::string bytes = c.TakeBody(&chunked);
    StreamBody body(chunked);
    const auto began = Clock::now();
    double taken = static_cast<double>(bytes.size());
    constexpr std::size_t kStep = 64 << 10;  // a throttled read's most
    const bool bursts = a_.spec.burst_bytes > 0 || a_.spec.burst_ms > 0;
    std::optional<Clock::time_point> burst_began;  // none: resting, or no bytes since the rest
    long burst_taken = 0;
    const bool capped = a_.spec.envelopes_per_tick > 0;
    Clock::time_point tick_began = Clock::now();
    long tick_envelopes = 0;  // taken in the current tick
    if (bursts && !bytes.empty()) {
      burst_began = Clock::now();
      burst_taken = static_cast<long>(bytes.size());
    }
    while (true) {
      if (!bytes.empty() && a_.spec.reads == Reads::kDecode) {
        const auto at = Clock::now();  // when the bytes came in; decoding is the client's own time
        body.Feed(bytes);
        // Reports gather here and are written once the lock is released, so that a full pipe to
        // the benchmark does not keep a dump waiting for mu_.
        std::string out;
        std::unique_lock lock(mu_);
        while (auto f = body.Next()) {
          if ((f->flags & connect::kFlagEndStream) != 0) {
            lock.unlock();
            Emit(out + fmt::format("end {} {} eos {}\n", id_, Stamp(at), OneLine(EndText(f->payload))));
            return;
          }
          v1::Envelope env;
          const bool ok = a_.spec.json ? bool(connect::Unmarshal(f->payload, connect::Codec::kJson, env))
                                       : env.ParseFromArray(f->payload.data(), static_cast<int>(f->payload.size()));
          if (ok) Report(env, at, f->payload.size(), out);
          // Counts heartbeats and payloads that failed to parse as well: the tick limit is on
          // envelopes, not on reports.
          ++tick_envelopes;
        }
        lock.unlock();
        Emit(out);
        if (body.Ended()) {
          Emit(fmt::format("end {} {} closed the body ended without an end message\n", id_, Stamp(at)));
          return;
        }
        if (a_.spec.pause_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(
              std::uniform_int_distribution<long>(0, a_.spec.pause_ms)(rng_)));
        }
      }
      // A burst ends at its byte limit or its age, whichever comes first; a limit of 0 is off. The
      // test also runs on passes that brought no bytes, so age ends a burst on a quiet stream. The
      // rest is drawn between rest_min_ms and rest_max_ms; with 500 and 0 the upper bound is
      // raised to 500, as the distribution needs an ordered range.
      if (burst_began && ((a_.spec.burst_bytes > 0 && burst_taken >= a_.spec.burst_bytes) ||
                          (a_.spec.burst_ms > 0 && Clock::now() - *burst_began >= std::chrono::milliseconds(a_.spec.burst_ms)))) {
        // The rest, in steps, so that a quit is not held up by it.
        const auto until = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<long>(
                                              a_.spec.rest_min_ms, std::max(a_.spec.rest_min_ms, a_.spec.rest_max_ms))(rng_));
        while (!stop_.load() && Clock::now() < until) {
          std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
        }
        burst_began.reset();
        burst_taken = 0;
      }
      // Tested after the decoding, so what was already read is reported before "left".
      if (stop_.load()) {
        Emit(fmt::format("end {} {} left -\n", id_, Stamp(Clock::now())));
        return;
      }
      // Must come before the `continue`s below: otherwise the next pass would feed the same bytes
      // to the decoder again.
      bytes.clear();
      long n = 0;
      if (capped) {
        const auto tick = std::chrono::milliseconds(std::max(1L, a_.spec.tick_ms));
        // With 10 envelopes per 100 ms tick, reaching the tenth after 30 ms means sleeping for the
        // other 70. A new tick starts when its predecessor is found to be over, not on a fixed
        // grid, so unused allowance is not carried over.
        if (Clock::now() - tick_began >= tick) {
          tick_began = Clock::now();
          tick_envelopes = 0;
        } else if (tick_envelopes >= a_.spec.envelopes_per_tick) {
          std::this_thread::sleep_until(tick_began + tick);
          continue;
        }
        // The limit is tested between reads only, and all complete envelopes of a chunk are
        // decoded; a small read keeps the overshoot small.
        n = c.Take(bytes, 1024, 50, false);
      } else if (a_.spec.rate > 0) {
        // Takes no more than the rate allows since the stream began.
        const double allowed = static_cast<double>(a_.spec.rate) * Seconds(Clock::now() - began) - taken;
        // Waits until a whole step is allowed instead of making tiny reads. At 1,000,000 bytes/s,
        // 2 s in with 1,950,000 taken, 50,000 are allowed, so it sleeps for the missing 15,536
        // bytes, about 15.5 ms. Time in which the server sent little stays as credit, and later
        // reads may catch up without sleeping.
        if (allowed < static_cast<double>(kStep)) {
          std::this_thread::sleep_for(std::chrono::duration<double>((static_cast<double>(kStep) - allowed) /
                                                                    static_cast<double>(a_.spec.rate)));
          continue;
        }
        n = c.Take(bytes, kStep, 200, false);
      } else {
        std::size_t most = a_.spec.reads == Reads::kDrain ? 1 << 20 : 16 << 20;
        // Keeps the read within the burst: with a limit of 1,000,000 and 900,000 taken it asks for
        // at most 100,000. The difference is positive here, since a burst that reached its limit
        // was reset above.
        if (a_.spec.burst_bytes > 0) most = std::min(most, static_cast<std::size_t>(a_.spec.burst_bytes - burst_taken));
        n = c.Take(bytes, most, 200, true);
      }
      // Only a negative result ends the stream. Zero falls through to the next pass, which is how
      // a quiet stream still reaches the stop check.
      if (n < 0) {
        Emit(fmt::format("end {} {} closed the connection ended without an end message\n", id_, Stamp(Clock::now())));
        return;
      }
      taken += static_cast<double>(n);
      if (bursts && n > 0) {
        if (!burst_began) burst_began = Clock::now();
        burst_taken += n;
      }
    }
  }

  // Takes a list's rows in and reports what the envelope brought.
  void Report(const v1::Envelope& env, Clock::time_point at, std::size_t bytes, std::string& out) {
    // Read calls this with mu_ held, as it changes lists_; that is why reports are appended to
    // `out` and not emitted here. An envelope with an error is reported as such and its payload is
    // not looked at.
    const std::string& topic = env.topic();
    const std::int64_t t = Stamp(at);
    if (!env.error().empty()) {
      out += fmt::format("error {} {} {} {}\n", id_, topic, t, OneLine(env.error()));
      return;
    }
    auto seq_of = [](const v1::Row& row) {
      const auto label = row.labels().find("bench-seq");
      return label == row.labels().end() ? -1L : std::atol(label->second.c_str());
    };
    // Inserts or replaces one row and keeps the digest in step. The old hash has to go before the
    // stored seq is overwritten: a row moving from seq 3 to 5 takes out its hash with 3 and adds
    // the one with 5. Only the first sight of a seq in this list gives a "seen" report.
    auto take = [&](List& list, const v1::Row& row, bool in_delta) {
      const long seq = seq_of(row);
      auto [it, fresh] = list.rows.try_emplace(row.id(), seq);
      if (!fresh) {
        list.digest -= RowHash(it->first, it->second);
        it->second = seq;
      }
      list.digest += RowHash(it->first, seq);
      if (seq >= 0 && list.seen.insert(seq).second) {
        out += fmt::format("seen {} {} {} {} {}\n", id_, topic, seq, t, in_delta ? 1 : 0);
      }
    };
    switch (env.payload_case()) {
      case v1::Envelope::kListSnapshot: {
        // A snapshot replaces the list, so rows and digest start over together.
        List& list = lists_[topic];
        list.rows.clear();
        list.digest = 0;
        for (const v1::Row& row : env.list_snapshot().rows()) take(list, row, false);
        out += fmt::format("snap {} {} {} {} {}\n", id_, topic, t, list.rows.size(), list.digest);
        break;
      }
      case v1::Envelope::kListDelta: {
        // Upserts go in before deletes, so a row named in both ends up absent. Deleting an id that
        // is not held changes nothing, though the report's delete count is the number sent.
        List& list = lists_[topic];
        for (const v1::Row& row : env.list_delta().upserts()) take(list, row, true);
        for (const std::string& gone : env.list_delta().deletes()) {
          if (auto it = list.rows.find(gone); it != list.rows.end()) {
            list.digest -= RowHash(it->first, it->second);
            list.rows.erase(it);
          }
        }
        out += fmt::format("delta {} {} {} {} {} {} {}\n", id_, topic, t, env.list_delta().upserts_size(),
                           env.list_delta().deletes_size(), list.rows.size(), list.digest);
        break;
      }
      case v1::Envelope::kTimeline:
      case v1::Envelope::kTriage:
      case v1::Envelope::kAlert:
      case v1::Envelope::kBlob: {
        const char* kind = env.has_timeline() ? "timeline" : env.has_triage() ? "triage" : env.has_alert() ? "alert" : "blob";
        out += fmt::format("other {} {} {} {} {}\n", id_, topic, t, kind, bytes);
        // A timeline gives a second report besides "other". Its entry count covers the whole
        // batch, while the names cover "lifecycle" entries only, joined as KIND/NS/NAME with
        // commas, or "-" if there are none.
        if (env.has_timeline()) {
          const v1::TimelineBatch& batch = env.timeline();
          std::string names;
          for (const v1::TimelineEntry& e : batch.entries()) {
            if (e.cat() != "lifecycle") continue;
            names += fmt::format("{}{}/{}/{}", names.empty() ? "" : ",", e.kind(), e.ns(), e.name());
          }
          // The 0 of an empty batch is no real position; Apply checks the entry count before it
          // takes this value.
          const std::uint64_t last = batch.entries().empty() ? 0 : batch.entries().rbegin()->seq();
          out += fmt::format("journal {} {} {} {} {} {} {}\n", id_, topic, t, batch.snapshot() ? 1 : 0,
                             batch.entries_size(), last, names.empty() ? "-" : names);
        }
        break;
      }
      case v1::Envelope::PAYLOAD_NOT_SET:
        break;  // a heartbeat
    }
  }

  const ClientArgs& a_;
  const std::string id_;
  const std::atomic<bool>& stop_;
  std::mt19937_64 rng_;
  std::mutex mu_;                      // guards lists_ (its thread writes them; a dump reads them)
  std::map<std::string, List> lists_;  // kept across connections: a new stream sends its lists whole
};

}  // namespace

// Returns on "quit" or when standard input closes, so a client also ends when the benchmark is
// gone. Flags it does not know, "--client" among them, are passed over.
int RunClient(int argc, char** argv) {
  // A write to a closed socket or pipe would otherwise kill the process; ignored, it comes back as
  // an error that Emit can act on.
  std::signal(SIGPIPE, SIG_IGN);
  ClientArgs a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Splits at the first '=' only, so "--token=ab==" keeps the value "ab==".
    const std::size_t eq = arg.find('=');
    const std::string_view key = arg.substr(0, eq);
    const std::string value(eq == std::string_view::npos ? "" : arg.substr(eq + 1));
    if (key == "--port") a.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    if (key == "--token") a.token = value;
    if (key == "--id") a.spec.id = value;
    if (key == "--sessions") a.spec.sessions = std::max(1L, std::atol(value.c_str()));
    if (key == "--reads") a.spec.reads = value == "never" ? Reads::kNever : value == "drain" ? Reads::kDrain : Reads::kDecode;
    if (key == "--codec") a.spec.json = value == "json";
    if (key == "--pause-ms") a.spec.pause_ms = std::atol(value.c_str());
    if (key == "--rate") a.spec.rate = std::atol(value.c_str());
    if (key == "--reconnect") a.spec.reconnect = value == "1";
    if (key == "--rcvbuf") a.spec.rcvbuf = std::atoi(value.c_str());
    if (key == "--mss") a.spec.mss = std::atoi(value.c_str());
    if (key == "--burst-bytes") a.spec.burst_bytes = std::atol(value.c_str());
    if (key == "--burst-ms") a.spec.burst_ms = std::atol(value.c_str());
    if (key == "--rest-min-ms") a.spec.rest_min_ms = std::atol(value.c_str());
    if (key == "--rest-max-ms") a.spec.rest_max_ms = std::atol(value.c_str());
    if (key == "--envelopes-per-tick") a.spec.envelopes_per_tick = std::atol(value.c_str());
    if (key == "--tick-ms") a.spec.tick_ms = std::atol(value.c_str());
    if (key == "--topic") a.spec.topics.push_back(value);
  }
  // Must name the sessions just as Client's constructor does, or WaitStarted looks for ids that
  // never report: "c" with three sessions gives c-0, c-1 and c-2, with one session plain "c".
  for (long i = 0; i < a.spec.sessions; ++i) {
    a.ids.push_back(a.spec.sessions == 1 ? a.spec.id : fmt::format("{}-{}", a.spec.id, i));
  }

  std::atomic<bool> stop{false};
  // Sessions that never read are all opened before any head is awaited, on this thread; those that read
  // each run on a thread of their own.
  std::vector<std::unique_ptr<Conn>> idle;
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::thread> threads;
  if (a.spec.reads == Reads::kNever) {
    for (const std::string& id : a.ids) {
      idle.push_back(std::make_unique<Conn>(a.port, a.spec.rcvbuf, a.spec.mss));
      idle.back()->Send(EventsRequest(a, id));
      Emit(fmt::format("open {} {} 1\n", id, Stamp(Clock::now())));
    }
    // Only the head is read. The body is left in the socket buffers, which is what makes these
    // sessions clients that never read.
    for (std::size_t i = 0; i < idle.size(); ++i) {
      const int code = idle[i]->ReadHead(Clock::now() + kCallLimit);
      Emit(fmt::format("head {} {} {}\n", a.ids[i], Stamp(Clock::now()), code));
    }
  } else {
    for (const std::string& id : a.ids) {
      streams.push_back(std::make_unique<Stream>(a, id, stop));
      // The thread keeps the Stream's heap address, which stays the same when the vector grows.
      threads.emplace_back([s = streams.back().get()] { s->Run(); });
    }
  }

  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line.starts_with("dump ")) {
      const auto f = Fields(line, 3);
      if (f.size() < 3) continue;
      {
        // The inner scope closes the file before "dumped" goes out, so the benchmark finds it
        // complete. The path is the last field and may contain spaces. Without reading streams the
        // file is empty, but the answer still comes.
        std::ofstream out{std::string(f[2])};
        for (const auto& s : streams) s->Dump(out);
      }
      Emit(fmt::format("dumped {}\n", f[1]));
      continue;
    }
    const auto f = Fields(line, 4);
    // The form is "update N add TOPIC..." or "remove"; that word becomes the JSON key holding the
    // topics. At least one topic is needed, as a line with fewer than four fields is skipped
    // without an answer. The change applies to the first session, and the call runs on this
    // thread, so later commands wait for it.
    if (f.size() < 4 || f[0] != "update") continue;
    std::vector<std::string> topics;
    for (std::string_view rest = f[3]; !rest.empty();) {
      const std::size_t sp = rest.find(' ');
      topics.emplace_back(rest.substr(0, sp));
      rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
    }
    const auto sent = Clock::now();
    const int code = Unary(a.port, a.token, "UpdateTopics",
                           fmt::format(R"({{"sessionId":"{}","{}":{}}})", a.ids.front(), f[2], JsonList(topics)));
    Emit(fmt::format("updated {} {} {} {}\n", f[1], code, Stamp(sent), Stamp(Clock::now())));
  }
  // The threads use `a`, `stop` and the streams, all local to this function, so they are joined
  // before it returns.
  stop = true;
  for (std::thread& t : threads) t.join();
  for (auto& c : idle) c->Close();
  return 0;
}

// ---- the benchmark's side

void Observed::Apply(std::string_view line) {
  // The fields of each report, the last one the rest of the line.
  static const std::map<std::string_view, std::size_t> kFields = {{"open", 4}, {"head", 4},  {"end", 5},
                                                                  {"snap", 6}, {"delta", 8}, {"seen", 6},
                                                                  {"other", 6}, {"error", 5}, {"journal", 8}};
  // A line of an unknown kind or with too few fields is dropped, so each count above must match
  // the format the client emits. Counting the rest as one field keeps free text whole: "end c 5
  // eos too many calls" has five fields, the last "too many calls".
  const auto kind = kFields.find(line.substr(0, line.find(' ')));
  if (kind == kFields.end()) return;
  const auto f = Fields(line, kind->second);
  if (f.size() != kind->second) return;
  auto at = [](std::string_view field) { return FromStamp(std::atoll(std::string(field).c_str())); };
  std::lock_guard lock(mu_);
  SessionSeen& s = sessions_[std::string(f[1])];
  auto set_rows = [](TopicSeen& t, Clock::time_point when, std::string_view rows, std::string_view digest) {
    const ListState now{Num(rows), std::strtoull(std::string(digest).c_str(), nullptr, 10)};
    // A delta that leaves count and digest as they were does not move rows_since, which thus tells
    // since when the list has had its present content.
    if (now == t.rows) return;
    t.rows = now;
    t.rows_since = when;
  };
  const std::string_view k = kind->first;
  if (k == "open") {
    // Opens and ends pile up over reconnects, while the head fields keep the latest answer only.
    s.opens.push_back(at(f[2]));
  } else if (k == "head") {
    s.head_at = at(f[2]);
    s.head = static_cast<int>(Num(f[3]));
  } else if (k == "end") {
    s.ends.push_back({at(f[2]), std::string(f[3]), std::string(f[4])});
  } else if (k == "snap") {
    TopicSeen& t = s.topics[std::string(f[2])];
    t.snapshots.push_back(at(f[3]));
    set_rows(t, at(f[3]), f[4], f[5]);
    // Negative means no value yet. After a snapshot of 100 rows and deltas leading to 98 and then
    // 103, the minimum is 98.
    t.min_rows = t.min_rows < 0 ? t.rows.rows : std::min(t.min_rows, t.rows.rows);
  } else if (k == "delta") {
    TopicSeen& t = s.topics[std::string(f[2])];
    ++t.deltas;
    set_rows(t, at(f[3]), f[6], f[7]);
    // Before the first snapshot a list may be only partly filled, so its size does not count for
    // the minimum.
    if (!t.snapshots.empty()) t.min_rows = t.min_rows < 0 ? t.rows.rows : std::min(t.min_rows, t.rows.rows);
  } else if (k == "journal") {
    TopicSeen& t = s.topics[std::string(f[2])];
    if (t.journal_batches++ == 0) t.journal_first = at(f[3]);
    t.journal_whole += f[4] == "1" ? 1 : 0;
    // An empty batch reports 0 as its last seq, which must not replace the one already known.
    if (Num(f[5]) > 0) t.journal_last = std::strtoull(std::string(f[6]).c_str(), nullptr, 10);
    for (std::string_view rest = f[7]; rest != "-" && !rest.empty();) {
      const std::string_view name = rest.substr(0, rest.find(','));
      // try_emplace keeps the time of the first batch that brought the name; repeats in later
      // batches do not move it.
      t.lifecycle.try_emplace(std::string(name), at(f[3]));
      rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    }
  } else if (k == "seen") {
    s.topics[std::string(f[2])].seen.emplace(Num(f[3]), Seq{at(f[4]), f[5] == "1"});
  } else if (k == "other") {
    TopicSeen& t = s.topics[std::string(f[2])];
    ++t.others;
    // The size of the latest payload, not a sum.
    t.other_bytes = Num(f[5]);
  } else {
    // Only "error" is left here, as kFields lets no other kind through.
    s.topics[std::string(f[2])].errors.emplace_back(f[4]);
  }
  cv_.notify_all();
}

// The predicate runs with mu_ held, on every applied line, so it should be quick and must not call
// Observed methods that take the lock. The result is the predicate's value, even at the deadline.
bool Observed::WaitFor(const std::function<bool(const Sessions&)>& holds, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return holds(sessions_); });
}

// Returns a copy, which the caller can read without the lock while reports keep coming in. An
// unknown id gives a default SessionSeen.
Observed::SessionSeen Observed::Session(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? SessionSeen{} : it->second;
}

Client::Client(const ClientSpec& spec, std::uint16_t port, const std::string& token, Observed& observed)
    : observed_(observed) {
  for (long i = 0; i < spec.sessions; ++i) ids_.push_back(spec.sessions == 1 ? spec.id : fmt::format("{}-{}", spec.id, i));
  // The link names the running executable whatever the working directory or argv[0]. It is
  // resolved once and shared by all clients.
  static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {
      self,
      "--client",
      fmt::format("--port={}", port),
      "--token=" + token,
      "--id=" + spec.id,
      fmt::format("--sessions={}", spec.sessions),
      std::string("--reads=") + (spec.reads == Reads::kNever ? "never" : spec.reads == Reads::kDrain ? "drain" : "decode"),
      std::string("--codec=") + (spec.json ? "json" : "proto"),
      fmt::format("--pause-ms={}", spec.pause_ms),
      fmt::format("--rate={}", spec.rate),
      fmt::format("--reconnect={}", spec.reconnect ? 1 : 0),
      fmt::format("--rcvbuf={}", spec.rcvbuf),
      fmt::format("--mss={}", spec.mss),
      fmt::format("--burst-bytes={}", spec.burst_bytes),
      fmt::format("--burst-ms={}", spec.burst_ms),
      fmt::format("--rest-min-ms={}", spec.rest_min_ms),
      fmt::format("--rest-max-ms={}", spec.rest_max_ms),
      fmt::format("--envelopes-per-tick={}", spec.envelopes_per_tick),
      fmt::format("--tick-ms={}", spec.tick_ms),
  };
  for (const std::string& t : spec.topics) args.push_back("--topic=" + t);
  // These pointers lead into the strings of `args`, so they are taken after its last push_back;
  // growth could move the strings.
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec keeps the pipes' own descriptors out of the children. A child that held a write
  // end of its own input would never see it close. The dup2 copies below do not carry the flag, so
  // standard input and output survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  // After a failed spawn Quit has no process to wait for. The parent's copy of the child's output
  // end is closed below in either case; while it stayed open the reader would never meet end of
  // file and joining it would hang.
  if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  reader_ = std::thread([this, fd = out[0]] {
    ReadReports(fd);
    ::close(fd);
  });
}

// The reader thread uses this object and `observed_`, so it is joined before the members go, and
// the Observed must outlive the Client. After an explicit Quit this second call finds nothing left
// to do.
Client::~Client() { Quit(); }

// A read can end in the middle of a line: of "abc\nde" the first part is handled and "de" stays in
// `buf` until its end arrives. The loop ends when the child's output closes.
void Client::ReadReports(int fd) {
  std::string buf;
  char chunk[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t eol = buf.find('\n'); eol != std::string::npos; eol = buf.find('\n', at)) {
      const std::string_view line(buf.data() + at, eol - at);
      // Moved on before the line is handled, because the loop's next search starts from `at`, also
      // after the `continue` below.
      at = eol + 1;
      if (line.starts_with("dumped ")) {
        std::lock_guard lock(mu_);
        // Updates and dumps draw their numbers from the same counter, so they can share this map.
        // Dump only waits for the entry to exist.
        updates_[Num(line.substr(7))] = {200, Clock::now(), Clock::now()};
        cv_.notify_all();
      } else if (line.starts_with("updated ")) {
        const auto f = Fields(line, 5);
        if (f.size() < 5) continue;
        std::lock_guard lock(mu_);
        updates_[Num(f[1])] = {static_cast<int>(Num(f[2])), FromStamp(std::atoll(std::string(f[3]).c_str())),
                               FromStamp(std::atoll(std::string(f[4]).c_str()))};
        cv_.notify_all();
      } else {
        observed_.Apply(line);
      }
    }
    buf.erase(0, at);
  }
}

// Counts the sessions whose head is not 200, those without an answer by the deadline included:
// with 200, 503 and silence the result is 2, and 0 means all were accepted.
int Client::WaitStarted(Clock::time_point deadline) {
  observed_.WaitFor(
      [this](const Observed::Sessions& all) {
        return std::all_of(ids_.begin(), ids_.end(), [&](const std::string& id) {
          const auto it = all.find(id);
          return it != all.end() && it->second.head >= 0;
        });
      },
      deadline);
  int refused = 0;
  for (const std::string& id : ids_) refused += observed_.Session(id).head == 200 ? 0 : 1;
  return refused;
}

Client::Update Client::Change(bool add, const std::vector<std::string>& topics) {
  long n = 0;
  {
    std::lock_guard lock(mu_);
    n = next_++;
  }
  std::string command = fmt::format("update {} {}", n, add ? "add" : "remove");
  for (const std::string& t : topics) command += " " + t;
  command += "\n";
  // A command that did not go out whole gets no wait, just a default Update. The same comes back
  // when no answer arrives in time.
  if (::write(to_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return {};
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, Clock::now() + kCallLimit + std::chrono::seconds(10), [&] { return updates_.contains(n); });
  const auto it = updates_.find(n);
  return it == updates_.end() ? Update{} : it->second;
}

// True once the child has written and closed the file. The command is a single line, so the path
// must not contain a newline.
bool Client::Dump(const std::string& path) {
  long n = 0;
  {
    std::lock_guard lock(mu_);
    n = next_++;
  }
  const std::string command = fmt::format("dump {} {}\n", n, path);
  if (::write(to_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return false;
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, Clock::now() + kCallLimit, [&] { return updates_.contains(n); });
}

// The order matters: ask the child to end, wait for it, then join the reader. Closing the pipe is
// a second signal, as end of input also ends the child's command loop.
void Client::Quit() {
  if (to_ >= 0) {
    static constexpr std::string_view kQuit = "quit\n";
    (void)!::write(to_, kQuit.data(), kQuit.size());
    ::close(to_);
    to_ = -1;
  }
  if (pid_ > 0) {
    // A client ends within its reads' wait (200 ms) and pause; one that does not is ended.
    const auto until = Clock::now() + std::chrono::seconds(30);
    int st = 0;
    // With WNOHANG, 0 means the child still runs; its pid or an error ends the loop. After a kill
    // the second waitpid reaps the process, so no zombie is left.
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  // With the child gone its end of the pipe is closed, so the reader takes in the remaining
  // reports and finishes. Once Quit returns, no more reports come from this client.
  if (reader_.joinable()) reader_.join();
}

}  // namespace torvane::bench::hubd
