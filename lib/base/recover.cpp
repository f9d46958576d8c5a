#include "lib/base/recover.h"

#define BOOST_STACKTRACE_LINK
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include <cxxabi.h>
#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <typeinfo>

#include "lib/base/goformat.h"
#include "lib/base/log.h"

namespace torvane::base {

namespace {

using FramePtr = boost::stacktrace::frame::native_frame_ptr_t;

// Deep enough for a task's own code below the runtime's frames; the capture stops at the real depth.
constexpr std::size_t kMaxFrames = 64;

// The stack of one throw, kept beside the thrown object until the runtime destroys the exception.
struct ThrowRecord {
  ThrowRecord* next = nullptr;
  const void* object = nullptr;           // the thrown object, the record's key
  void (*destroy)(void*) = nullptr;       // the exception's own destructor (null when trivial)
  std::size_t depth = 0;
  std::array<FramePtr, kMaxFrames + 1> frames;  // safe_dump_to ends the dump with a null frame
};

// The records of the exceptions alive in the process, keyed by object address. An exception may
// be thrown, caught, rethrown and destroyed on different threads, hence one shared table; it is
// split into shards so that throws on different threads rarely meet on a lock. Each shard's mutex
// guards its chain; no lock is held while capturing, logging or calling a destructor.
class ThrowTable {
 public:
  void Add(ThrowRecord* r) {
    Shard& s = ShardOf(r->object);
    std::lock_guard<std::mutex> lock(s.mu);
    r->next = s.head;
    s.head = r;
  }

  // Unlinks and returns the record of `object`; null when there is none.
  ThrowRecord* Take(const void* object) {
    Shard& s = ShardOf(object);
    std::lock_guard<std::mutex> lock(s.mu);
    for (ThrowRecord** p = &s.head; *p != nullptr; p = &(*p)->next) {
      if ((*p)->object == object) {
        ThrowRecord* r = *p;
        *p = r->next;
        return r;
      }
    }
    return nullptr;
  }

  // Copies the frames recorded for `object`; false when there is no record.
  bool Frames(const void* object, std::array<FramePtr, kMaxFrames + 1>& out, std::size_t& depth) {
    Shard& s = ShardOf(object);
    std::lock_guard<std::mutex> lock(s.mu);
    for (const ThrowRecord* r = s.head; r != nullptr; r = r->next) {
      if (r->object == object) {
        out = r->frames;
        depth = r->depth;
        return true;
      }
    }
    return false;
  }

 private:
  struct Shard {
    std::mutex mu;
    ThrowRecord* head = nullptr;  // guarded by mu
  };
  Shard& ShardOf(const void* object) {
    auto a = reinterpret_cast<std::uintptr_t>(object);
    return shards_[(a >> 4) % shards_.size()];
  }
  std::array<Shard, 16> shards_;
};

// Never destroyed: exceptions are thrown and destroyed during static destruction too.
ThrowTable& Table() {
  static ThrowTable* table = new ThrowTable;
  return *table;
}

// Stands in for the destructor of every recorded exception: drops the record, then runs the
// exception's own destructor.
void DestroyRecorded(void* object) {
  ThrowRecord* r = Table().Take(object);
  if (r != nullptr && r->destroy != nullptr) r->destroy(object);
  delete r;
}

// The object of the exception being handled: with the Itanium C++ ABI (GCC's and Clang's runtimes)
// an exception_ptr is one pointer to the thrown object, the address the throw hook recorded.
const void* CurrentObject() {
  std::exception_ptr p = std::current_exception();
  static_assert(sizeof(p) == sizeof(void*), "exception_ptr is expected to hold the object's address");
  void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
}

std::string UnknownText() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return "unknown exception";
  return "unknown exception of type " + boost::core::demangle(t->name());
}

// The text of a thrown value that is neither an exception nor an error nor text: numbers and
// bools as Go's %v writes them.
std::string ValueText() {
  try {
    throw;
  } catch (bool v) {
    return v ? "true" : "false";
  } catch (int v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (long long v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (unsigned long long v) {
    return std::to_string(v);
  } catch (short v) {
    return std::to_string(v);
  } catch (unsigned short v) {
    return std::to_string(v);
  } catch (double v) {
    return FormatFloatG(v);
  } catch (float v) {
    return FormatFloatG(v);
  } catch (std::string_view v) {
    return std::string(v);
  } catch (...) {
    return UnknownText();
  }
}

}  // namespace

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s == nullptr ? "unknown exception" : s;
  } catch (...) {
    return ValueText();
  }
}

// Out of line, so that the fallback's skipped frame is this function's own.
[[gnu::noinline]] std::string CurrentExceptionTrace() {
  std::array<FramePtr, kMaxFrames + 1> frames;
  std::size_t depth = 0;
  std::ostringstream trace;
  if (Table().Frames(CurrentObject(), frames, depth)) {
    trace << boost::stacktrace::stacktrace::from_dump(frames.data(), depth * sizeof(FramePtr));
  } else {
    // Skip this frame; the catching chain follows.
    trace << boost::stacktrace::stacktrace(1, kMaxFrames);
  }
  return trace.str();
}

bool Recover(std::string_view label, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    Logf("panic in {} (recovered): {}\n{}", label, CurrentExceptionText(), CurrentExceptionTrace());
  }
  return false;
}

}  // namespace torvane::base

// The throw hook. Defined here, the definition in the executable takes the place of the C++
// runtime's for every throw in the process (shared libraries' included); it records the stack and
// hands on to the runtime's own __cxa_throw (or to a sanitizer's, which hands on in turn). The
// record is made only where it cannot fail: no memory means a throw without a recorded trace.
namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
  static const ThrowFn next = [] {
    void* f = dlsym(RTLD_NEXT, "__cxa_throw");
    if (f == nullptr) std::abort();
    return reinterpret_cast<ThrowFn>(f);
  }();
  using torvane::base::ThrowRecord;
  auto* r = new (std::nothrow) ThrowRecord;
  if (r != nullptr) {
    r->object = object;
    r->destroy = destroy;
    // Skip this hook's frame: the trace starts at the function that threw.
    std::size_t n = boost::stacktrace::safe_dump_to(1, r->frames.data(), sizeof r->frames);
    r->depth = n > 0 ? n - 1 : 0;
    torvane::base::Table().Add(r);
    destroy = &torvane::base::DestroyRecorded;
  }
  next(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
