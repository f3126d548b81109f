// Calls into the library from static and thread_local destructors at exit, on the main thread and
// on another: exit/exit_child.cpp makes them, in a process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Ended {
  std::string output;
  int status = 0;
};

// The child's standard output and how it ended; its standard error passes through.
Ended run_child(const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Ended ended;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ended.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  while (::waitpid(child, &ended.status, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// caller -> probe -> answer, from lines "<caller>: <probe> <answer>".
using Answers = std::map<std::string, std::map<std::string, std::string>>;
Answers answers_of(const std::string& output) {
  Answers answers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    const auto space = line.find(' ', colon + 2);
    if (colon == std::string::npos || space == std::string::npos) continue;
    answers[line.substr(0, colon)][line.substr(colon + 2, space - colon - 2)] =
        line.substr(space + 1);
  }
  return answers;
}

const char* const kProbes[] = {"sha256", "hmac",  "hkdf",    "aead",    "x25519",     "identity",
                               "ml-kem", "relay", "offline", "ratchet", "error-queue"};
// Every caller but main, each of whose answers must be main's.
const char* const kOtherCallers[] = {
    "another thread",
    "thread_local of another thread",   // at that thread's exit, before its helpers go
    "thread_local of the main thread",  // after the main thread's helpers
    "static made last",                 // before the library's own statics
    "static made first",                // after them, and after OpenSSL's cleanup if registered
};
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Runs the child with `arguments` and checks every answer; `openssl_at_exit` is what the last
// destructor finds of OpenSSL.
void expect_same_answers_at_exit(const std::vector<std::string>& arguments,
                                 const std::string& openssl_at_exit) {
  const Ended ended = run_child(arguments);
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
      << how_it_ended(ended.status) << ", after printing:\n"
      << ended.output;
  Answers answers = answers_of(ended.output);
  std::map<std::string, std::string>& main_answers = answers["main"];
  for (const char* probe : kProbes) {
    // A refusal or a stop is written in parentheses.
    EXPECT_EQ(main_answers[probe].find('('), std::string::npos) << "main: " << probe;
    EXPECT_NE(main_answers[probe], "") << "main: " << probe;
  }
  EXPECT_EQ(main_answers["sha256"], std::string(kAbcDigest) + " " + kAbcDigest);
  for (const char* caller : kOtherCallers) {
    for (const char* probe : kProbes) {
      EXPECT_EQ(answers[caller][probe], main_answers[probe]) << caller << ": " << probe;
    }
  }
  EXPECT_EQ(answers["static made first"]["openssl"], openssl_at_exit);
}

}  // namespace

// The library starts OpenSSL without its cleanup at exit, which would free OpenSSL's state before
// the destructors of objects made earlier.
TEST(exit, calls_from_destructors_give_the_answers_of_main) {
  expect_same_answers_at_exit({VOSTREL_EXIT_CHILD}, "whole");
}

// An application that started OpenSSL first has its cleanup registered: the destructors of objects
// made before that run after it.
TEST(exit, calls_from_destructors_after_openssl_was_cleaned_up) {
  expect_same_answers_at_exit({VOSTREL_EXIT_CHILD, "--openssl-first"}, "cleaned up");
}

// The library's first use from the destructor of a static made first, the only caller. After an
// application that started OpenSSL first, OpenSSL is cleaned up by then and cannot start again:
// each call that needs it stops, saying so, and the others answer. One call during start-up, or
// OpenSSL started without its cleanup at exit, spares the stop.
TEST(exit, a_first_use_at_exit_answers_or_stops_saying_why) {
  const Ended reference = run_child({VOSTREL_EXIT_CHILD});
  ASSERT_TRUE(WIFEXITED(reference.status) && WEXITSTATUS(reference.status) == 0)
      << how_it_ended(reference.status);
  std::map<std::string, std::string> right = answers_of(reference.output)["main"];
  const std::string stop =
      "(stopped: OpenSSL cannot start: cleaned up before the library's first use, or out of "
      "memory)";
  const struct {
    std::vector<std::string> arguments;
    std::string openssl_at_exit;
    bool stops;
  } cases[] = {
      {{VOSTREL_EXIT_CHILD, "--only-at-exit"}, "whole", false},
      {{VOSTREL_EXIT_CHILD, "--openssl-first", "--only-at-exit"}, "cleaned up", true},
      {{VOSTREL_EXIT_CHILD, "--openssl-first", "--one-call-at-start", "--only-at-exit"},
       "cleaned up",
       false},
      {{VOSTREL_EXIT_CHILD, "--openssl-first-without-cleanup", "--only-at-exit"}, "whole", false},
  };
  for (const auto& [arguments, openssl_at_exit, stops] : cases) {
    std::string run;
    for (std::size_t i = 1; i < arguments.size(); ++i) run += arguments[i] + " ";
    const Ended ended = run_child(arguments);
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0)
        << run << ": " << how_it_ended(ended.status) << ", after printing:\n"
        << ended.output;
    Answers answers = answers_of(ended.output);
    EXPECT_EQ(answers.size(), 1U) << run << ":\n" << ended.output;
    std::map<std::string, std::string>& last = answers["static made first"];
    EXPECT_EQ(last["openssl"], openssl_at_exit) << run;
    for (const char* probe : kProbes) {
      EXPECT_TRUE(last[probe] == right[probe] || (stops && last[probe] == stop))
          << run << ": " << probe << " " << last[probe];
    }
    // The digest needs OpenSSL and X25519 does not.
    EXPECT_EQ(last["sha256"], stops ? stop : right["sha256"]) << run;
    EXPECT_EQ(last["x25519"], right["x25519"]) << run;
  }
}
