// The inference child's launch on Windows: CreateProcessW with the two pipe
// ends as the only inherited handles, the job object that ends the child
// with its parent, and the client's time-out and restart over them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/platform/child.h"
#include "common/platform/self.h"
#include "offline/client.h"
#include "support.h"

namespace zemo::wintest {

namespace {

using Json = nlohmann::ordered_json;

// What a handle value names in this process: "" when nothing, else the
// final path of the file it is open on (or "<other>").
std::string handle_target(std::uintptr_t value) {
  auto h = reinterpret_cast<HANDLE>(value);
  DWORD flags = 0;
  // An inherited handle keeps its number in the child, so a number sent by the parent can be
  // looked up as it stands. The call fails when nothing is open under it, which gives "".
  if (!::GetHandleInformation(h, &flags)) return "";
  wchar_t buf[1024];
  DWORD n = ::GetFinalPathNameByHandleW(h, buf, 1024, FILE_NAME_NORMALIZED);
  // Zero means the object has no path, as with a pipe. A result of 1024 or more is the size a
  // longer path would need, with nothing usable in buf.
  if (n == 0 || n >= 1024) return "<other>";
  return narrow(std::wstring_view(buf, n));
}

// Per standard handle: "-" none, "c" a console of its own, else the kind
// of object ("pipe", "disk", "char", "?").
std::string std_handles() {
  std::string out;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (!out.empty()) out += ",";
    // GetStdHandle gives null when no handle is set and INVALID_HANDLE_VALUE when it fails; both
    // are written as "-".
    if (h == nullptr || h == INVALID_HANDLE_VALUE) out += "-";
    else if (::GetConsoleMode(h, &mode)) out += "c";
    else {
      DWORD type = ::GetFileType(h);
      out += type == FILE_TYPE_PIPE ? "pipe" : type == FILE_TYPE_DISK ? "disk" : type == FILE_TYPE_CHAR ? "char" : "?";
    }
  }
  return out;
}

}  // namespace

// Both sides build this name from the parent's process id: the child from its arguments, the test
// from the id it knows. The same text on both sides is what makes them meet on one event.
std::wstring slow_event_name(const std::string& parent) { return L"Local\\ZemoTestSlow-" + widen(parent); }

bool wait_for_slow_request(const std::string& parent) {
  // CreateEventW opens the event if it already exists, so test and child may come in either order.
  // The event is manual-reset, and the child keeps its handle open while it sleeps, so a signal
  // given before this wait is still seen.
  HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, slow_event_name(parent).c_str());
  if (!e) return false;
  // The result is taken before the reset, which clears the signal for a later "slow" request under
  // the same parent id.
  bool set = ::WaitForSingleObject(e, 20000) == WAIT_OBJECT_0;
  ::ResetEvent(e);
  ::CloseHandle(e);
  return set;
}

// Answers the client's lines as the real child would, with a few texts that
// make it misbehave on purpose. It never watches its parent: only the job
// object can end it when the parent dies.
int run_fake_inference_child(int argc, char** argv) {
  // The arguments used are args[2] for the channel, args[3] for the parent's id and args[4] for
  // the root. Codes 2 and 3 tell a short command line from a channel that did not open.
  if (argc < 5) return 2;
  std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  auto channel = platform::open_child_channel(args[2]);
  if (!channel) return 3;
  std::string buffer;
  char buf[4096];
  for (;;) {
    // Requests are one JSON object per line. A read may bring half a line or several, so bytes
    // after the newline stay in the buffer for the next round.
    auto nl = buffer.find('\n');
    if (nl == std::string::npos) {
      long n = channel->read_some(buf, sizeof buf);
      // End of the channel or a read error is an ordinary end here, with code 0.
      if (n <= 0) return 0;
      buffer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    Json req = Json::parse(buffer.substr(0, nl));
    buffer.erase(0, nl + 1);
    std::string text = req.value("text", "");
    Json result = Json::object();
    if (text == "slow") {
      // Tells the test it is stuck now, then stays stuck.
      HANDLE stuck = ::CreateEventW(nullptr, TRUE, FALSE, slow_event_name(args[3]).c_str());
      if (stuck) ::SetEvent(stuck);
      ::Sleep(60000);
    } else if (text == "exit") {
      return 0;
    } else if (text == "pid") {
      result["translation"] = std::to_string(::GetCurrentProcessId());
    } else if (text.rfind("probe:", 0) == 0) {
      // Skips the six characters of "probe:" and reads the rest as decimal, so "probe:420" asks
      // what handle 420 names in this process.
      result["translation"] = handle_target(std::strtoull(text.c_str() + 6, nullptr, 10));
      result["std"] = std_handles();
    } else {
      result["translation"] = "[" + text + "]";
    }
    // The root and parent go back in each reply, so a test can compare them with what it put on
    // the command line.
    result["root"] = args[4];
    result["parent"] = args[3];
    Json reply = Json::object();
    reply["result"] = result;
    if (!channel->write_all(reply.dump() + "\n")) return 0;
  }
}

namespace {

// One request over a raw PipedChild.
Json ask(platform::PipedChild& child, const std::string& text) {
  Json req = Json::object();
  req["op"] = "translate";
  req["text"] = text;
  if (!child.send(req.dump() + "\n")) throw std::runtime_error("send failed");
  std::string got;
  char buf[4096];
  // One deadline covers the whole reply, so a child that sends it in small pieces gets no more
  // than 20 seconds in all.
  auto deadline = platform::PipedChild::Clock::now() + 20s;
  while (got.find('\n') == std::string::npos) {
    if (child.wait_readable(deadline) != platform::PipedChild::Wait::Readable) throw std::runtime_error("no reply");
    long n = child.read_some(buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("end of channel");
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Takes the first line and drops what follows it, which suits one request at a time. The
  // "result" object is what the fake child wraps its answer in.
  return Json::parse(got.substr(0, got.find('\n')))["result"];
}

bool process_gone(DWORD pid, std::chrono::milliseconds timeout) {
  // A process that has ended can still be opened while somebody holds a handle to it, so a
  // successful open proves nothing and the wait decides. Failure to open counts as gone.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool gone = ::WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

// Whether CreateProcessW here honours PROC_THREAD_ATTRIBUTE_HANDLE_LIST at
// all: a child started with an empty-handed list, asked about `probe`.
bool system_honours_handle_lists(std::uintptr_t probe) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr;
  // Without a pipe the question can't be asked. True is the strict answer: the caller then doesn't
  // skip and its own check decides.
  if (!::CreatePipe(&out_read, &out_write, &sa, 0)) return true;
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  // The first call has no list to fill and just reports the size needed; the second one sets up
  // the list in the buffer of that size.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  ::InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &out_write, sizeof out_write, nullptr,
                              nullptr);
  STARTUPINFOEXW si{};
  // The size must be that of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below;
  // otherwise the attribute list would not be taken into account.
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdOutput = out_write;
  // CreateProcessW may write into its command line, so it has to be a modifiable string and not a
  // literal.
  std::wstring cmd = L"\"" + self().wstring() + L"\" --role report-handle " + std::to_wstring(probe);
  PROCESS_INFORMATION pi{};
  // Inheritance must be switched on even with a handle list: the list narrows what is inherited
  // and does not turn it on.
  BOOL ok = ::CreateProcessW(self().c_str(), cmd.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr, &si.StartupInfo, &pi);
  ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(out_write);
  std::string answer;
  if (ok) {
    // Reading ends when the last write end is closed. Ours was closed just above, so the child's
    // exit ends the loop; with ours open it would block for good.
    char buf[1024];
    DWORD n = 0;
    while (::ReadFile(out_read, buf, sizeof buf, &n, nullptr) && n > 0) answer.append(buf, n);
    ::WaitForSingleObject(pi.hProcess, 10000);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
  }
  ::CloseHandle(out_read);
  // Just an answer starting with "open" counts against the system. A failed launch leaves the
  // answer empty and so returns true.
  return answer.rfind("open", 0) != 0;
}

// The fixture shares its name with the class under test, so the tests have to write
// platform::PipedChild in full.
class PipedChild : public ::testing::Test {
 protected:
  TempDir dir;
};

}  // namespace

TEST_F(PipedChild, InheritsTheTwoPipeEndsAndNothingElse) {
  // An inheritable handle of ours the child must not get.
  std::filesystem::path probe_path = dir.path() / "probe.txt";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE probe = ::CreateFileW(probe_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  auto value = reinterpret_cast<std::uintptr_t>(probe);
  ASSERT_NE(handle_target(value), "");  // it names the file here

  std::string root = narrow(dir.path().wstring());
  // The child finds "4242" in args[3] and the root in args[4], because the channel argument goes
  // between the two lists. The made-up parent id is just echoed back.
  auto child = platform::PipedChild::start(self(), {kChildModeArgument}, {"4242", root});
  // The reply itself proves both pipe ends arrived.
  Json r = ask(*child, "probe:" + std::to_string(value));
  EXPECT_EQ(r["root"], root);
  EXPECT_EQ(r["parent"], "4242");
  // No standard handle of ours: none at all, or a console of its own.
  for (char kind : r["std"].get<std::string>()) {
    if (kind != ',') {
      EXPECT_TRUE(kind == '-' || kind == 'c') << "standard handles " << r["std"];
    }
  }
  std::string seen = r["translation"];
  ::CloseHandle(probe);
  if (!seen.empty() && seen != "<other>" && !system_honours_handle_lists(value))
    GTEST_SKIP() << "Wine " << wine_version()
                 << " ignores PROC_THREAD_ATTRIBUTE_HANDLE_LIST: every inheritable handle reaches a child";
  // The same number may belong to some unrelated object in the child, so "<other>" passes as well;
  // a file path is what fails.
  EXPECT_TRUE(seen.empty() || seen == "<other>") << "the child inherited " << seen;
}

TEST_F(PipedChild, RunsInAJobThatEndsItWithItsParent) {
  // The parent is another process, so that it can die for real; the child
  // is busy (it sleeps on a request), so no end of the pipe can end it.
  Helper parent("parent", {narrow(dir.path().wstring())});
  auto line = parent.read_line(30s);
  ASSERT_TRUE(line) << "the parent never reported its child";
  DWORD child_pid = static_cast<DWORD>(std::stoul(*line));
  // Opened while the child still runs: the handle keeps naming this process after it ends, even if
  // its id is used again.
  HANDLE child = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, child_pid);
  ASSERT_NE(child, nullptr);
  BOOL in_job = FALSE;
  ASSERT_TRUE(::IsProcessInJob(child, nullptr, &in_job)) << ::GetLastError();
  EXPECT_TRUE(in_job);
  // The signal shows that the child is inside its sleep and no longer reading, so from here a
  // closed pipe can't be what ends it.
  ASSERT_TRUE(wait_for_slow_request(std::to_string(parent.pid())));
  EXPECT_EQ(::WaitForSingleObject(child, 0), WAIT_TIMEOUT) << "the child ended before its parent";
  parent.kill();
  // The child sleeps for 60 seconds, so an end within 15 can't be the sleep running out.
  EXPECT_EQ(::WaitForSingleObject(child, 15000), WAIT_OBJECT_0) << "the child outlived its parent";
  ::CloseHandle(child);
}

TEST_F(PipedChild, WakeEndsAWaitAtOnceAndTerminateEndsTheChild) {
  auto child = platform::PipedChild::start(self(), {kChildModeArgument}, {"1", "root"});
  ASSERT_TRUE(child->alive());
  // The wake may come before or during the wait below; both must give Woken.
  std::thread waker([&] { child->wake(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_readable(platform::PipedChild::Clock::now() + 30s), platform::PipedChild::Wait::Woken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  waker.join();
  // The wake is not used up by the first wait: a second one with no new wake returns Woken too.
  EXPECT_EQ(child->wait_readable(platform::PipedChild::Clock::now() + 30s), platform::PipedChild::Wait::Woken);
  // The id is read while the child is alive, so its end can be checked from outside, apart from
  // what alive() reports.
  DWORD pid = static_cast<DWORD>(child->id());
  child->terminate_and_wait(5000);
  EXPECT_FALSE(child->alive());
  EXPECT_TRUE(process_gone(pid, 5s));
}

TEST_F(PipedChild, AProgramThatCannotStartIsALaunchError) {
  EXPECT_THROW(platform::PipedChild::start(dir.path() / "missing.exe", {kChildModeArgument}, {"1", "r"}),
               platform::ChildLaunchError);
}

TEST_F(PipedChild, TheChildSideEndsWhenItsParentGoes) {
  Helper parent("sleep", {});
  ASSERT_EQ(parent.read_line(), "sleeping");
  Helper child("watch-parent", {std::to_string(parent.pid())});
  // Waiting for "watching" before the kill makes sure the child has begun its watch while the
  // parent still exists.
  ASSERT_EQ(child.read_line(), "watching");
  parent.kill();
  // Starts at a value the test doesn't expect, so a code that was not filled in can't pass for 0.
  DWORD code = 99;
  ASSERT_TRUE(child.wait_exit(10s, &code)) << "the child outlived its parent";
  EXPECT_EQ(code, 0u);
}

class InferenceClientWin32 : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root() const { return narrow(dir.path().wstring()); }
};

TEST_F(InferenceClientWin32, TranslatesOverThePipeWithUtf8Intact) {
  InferenceClient client(root(), self());
  Json r = client.translate("你好，世界", "zh", "en");
  EXPECT_EQ(r["translation"], "[你好，世界]");
  EXPECT_EQ(r["root"], root());  // a non-ASCII root survives the command line
  EXPECT_EQ(r["parent"], std::to_string(::GetCurrentProcessId()));
  long first = client.child_pid();
  EXPECT_GT(first, 0);
  client.translate("again", "en", "fr");
  EXPECT_EQ(client.child_pid(), first);  // one child serves request after request
}

TEST_F(InferenceClientWin32, ATimeOutStopsTheChildAndTheNextRequestStartsAnother) {
  InferenceClient client(root(), self());
  // Here the child reports its own process id, so the comparison with the second child doesn't
  // rest on the client's record.
  DWORD first = static_cast<DWORD>(std::stoul(client.translate("pid", "en", "fr")["translation"].get<std::string>()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.translate("slow", "en", "fr", "en", 0.5), TimeoutError);
  // Ten seconds is far above the 0.5 time-out and far below the child's 60-second sleep, so it
  // tells giving up from waiting the sleep out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(process_gone(first, 5s)) << "the stuck child was left running";
  EXPECT_EQ(client.child_pid(), 0);
  DWORD second = static_cast<DWORD>(std::stoul(client.translate("pid", "en", "fr")["translation"].get<std::string>()));
  EXPECT_NE(second, first);
  EXPECT_EQ(client.translate("ok", "en", "fr")["translation"], "[ok]");
}

TEST_F(InferenceClientWin32, AChildThatDiesIsAnEndOfFileAndIsReplaced) {
  InferenceClient client(root(), self());
  // On "exit" the child returns after reading the request and before writing a reply, so the
  // client meets the end of the channel. The same client object must then serve the next request.
  EXPECT_THROW(client.translate("exit", "en", "fr"), EOFError);
  EXPECT_EQ(client.translate("back", "en", "fr")["translation"], "[back]");
}

TEST_F(InferenceClientWin32, CloseFromAnotherThreadEndsARequestInFlight) {
  InferenceClient client(root(), self());
  // Gets a child started and answering first, so the "slow" request on the other thread goes to
  // one that is already running.
  client.translate("warm", "en", "fr");
  std::atomic<bool> done{false};
  std::string error;
  std::thread t([&] {
    try {
      client.translate("slow", "en", "fr", "en", 60);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Set last, after error is written. The string itself has no lock, so the test reads it after
    // join().
    done = true;
  });
  // Closing before the child has taken the request would test an idle client, not one with a
  // request in flight.
  ASSERT_TRUE(wait_for_slow_request(std::to_string(::GetCurrentProcessId())));
  client.close();
  EXPECT_TRUE(wait_until([&] { return done.load(); }, 10s));
  t.join();
  // The exact text tells an end through close() from a time-out or a lost child, which would also
  // arrive here as exceptions.
  EXPECT_EQ(error, "应用已退出。");
}

TEST_F(InferenceClientWin32, AMissingChildProgramIsAClearError) {
  // Built outside the try block: constructing the client must not fail, since the launch is
  // expected to happen at the first request.
  InferenceClient client(root(), dir.path() / "no-such-program.exe");
  try {
    client.translate("x", "en", "fr");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // rfind with position 0 is a prefix test, which leaves the rest of the message free to carry
    // the system's own text.
    EXPECT_EQ(std::string(e.what()).rfind("无法启动推理进程：", 0), 0u) << e.what();
  }
}

}  // namespace zemo::wintest
