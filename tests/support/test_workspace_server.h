#pragma once
// TestWorkspaceServer: the project's test workspace server
// (tests/interop/workspace_server/server.mjs) as a child process of a test.
// It listens on a system-chosen loopback port and is stopped by closing its
// standard input. The control calls set it up, act as another device, add
// faults and read its request log and state. When the fixture goes away it
// fails the running test if the server recorded a violation of the protocol.
//
// Build: cmake/parts/workspace_server.cmake's brantle_use_workspace_server()
// gives a target NODE_EXECUTABLE, BRANTLE_WORKSPACE_SERVER_SCRIPT, libcurl and
// nlohmann/json.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef NODE_EXECUTABLE
#error "NODE_EXECUTABLE must name the node program (brantle_use_workspace_server in CMake)"
#endif
#ifndef BRANTLE_WORKSPACE_SERVER_SCRIPT
#error "BRANTLE_WORKSPACE_SERVER_SCRIPT must name server.mjs (brantle_use_workspace_server in CMake)"
#endif

extern char** environ;

namespace brantle::testing {

struct WorkspaceAccount {
  std::string user_id;
  std::string email;
  std::string password;
  std::string name;
};

struct WorkspaceDevice {
  std::string device_id;
  std::string token;
};

// A reply of a plain HTTP exchange with the server.
struct WorkspaceReply {
  long status = 0;
  std::string body;
};

class TestWorkspaceServer {
 public:
  struct Options {
    std::string tls_cert;  // with tls_key: also serve every route over TLS (https_url)
    std::string tls_key;
  };

  TestWorkspaceServer() : TestWorkspaceServer(Options{}) {}

  // Starts the server and waits for its address line; a failure to start fails the test.
  explicit TestWorkspaceServer(const Options& options) { start(options); }

  // Fails the running test when violations were recorded, then stops the server.
  ~TestWorkspaceServer() {
    if (pid_ > 0) {
      auto left = take_violations();
      if (left.is_array() && !left.empty()) {
        ADD_FAILURE() << "the test workspace server recorded protocol violations:\n" << left.dump(2);
      }
    }
    stop();
  }

  TestWorkspaceServer(const TestWorkspaceServer&) = delete;
  TestWorkspaceServer& operator=(const TestWorkspaceServer&) = delete;

  bool running() const { return pid_ > 0; }
  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  // "https://localhost:PORT"; empty without a certificate.
  const std::string& https_url() const { return https_url_; }

  // One control call: `method` and the route under /__control/ with an optional
  // JSON body. A status of 400 or more fails the test and gives null.
  nlohmann::json control(std::string_view method, std::string_view route,
                         const std::optional<nlohmann::json>& body = std::nullopt) {
    auto reply = exchange(std::string(method), url_ + "/__control/" + std::string(route),
                          body ? std::optional<std::string>(body->dump()) : std::nullopt);
    if (reply.status >= 400 || reply.status == 0) {
      ADD_FAILURE() << "control " << method << " " << route << " answered " << reply.status << ": " << reply.body;
      return nullptr;
    }
    if (reply.body.empty()) return nullptr;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  // Forgets everything: accounts, items, files, lists, faults, log and violations.
  void reset() { control("POST", "reset", nlohmann::json::object()); }

  // An account (its id chosen by the server unless given).
  WorkspaceAccount add_account(const std::string& email, const std::string& password, const std::string& name,
                               const std::string& user_id = "") {
    nlohmann::json body{{"email", email}, {"password", password}, {"name", name}};
    if (!user_id.empty()) body["user_id"] = user_id;
    auto r = control("POST", "accounts", body);
    return {r.is_object() ? r.value("user_id", "") : "", email, password, name};
  }

  // A device token for an account, without a login.
  WorkspaceDevice add_device(const std::string& user_id, const std::string& name = "test device",
                             const std::string& platform = "windows") {
    auto r = control("POST", "devices", nlohmann::json{{"user_id", user_id}, {"name", name}, {"platform", platform}});
    if (!r.is_object()) return {};
    return {r.value("device_id", ""), r.value("token", "")};
  }

  void revoke_token(const std::string& token) { control("POST", "revoke", nlohmann::json{{"token", token}}); }

  // Items "from another device". Bodies as the control routes take them; see
  // tests/interop/workspace_server/README.md. Pages answer {id, epoch, revision},
  // records {id, page_id, epoch}, databases and comments {id}, files the file record.
  nlohmann::json seed_page(const nlohmann::json& page) { return control("POST", "pages", page); }
  nlohmann::json seed_database(const nlohmann::json& database) { return control("POST", "databases", database); }
  nlohmann::json seed_record(const nlohmann::json& record) { return control("POST", "records", record); }
  nlohmann::json seed_comment(const nlohmann::json& comment) { return control("POST", "comments", comment); }
  nlohmann::json seed_file(const nlohmann::json& file) { return control("POST", "files", file); }

  // Edits as another device: a field with a fresh server clock (its text returned),
  // a Yjs update in Base64 (the new revision returned), a deletion.
  std::string edit_field(const std::string& id, const std::string& field, const nlohmann::json& value) {
    auto r = control("POST", "edit", nlohmann::json{{"id", id}, {"field", field}, {"value", value}});
    return r.is_object() ? r.value("hlc", "") : "";
  }
  std::int64_t edit_document(const std::string& page_id, const std::string& update_base64) {
    auto r = control("POST", "document", nlohmann::json{{"page_id", page_id}, {"update", update_base64}});
    return r.is_object() ? r.value("revision", std::int64_t{-1}) : -1;
  }
  void delete_item(const std::string& id) { control("POST", "delete", nlohmann::json{{"id", id}}); }

  // Replaces a page's document under a new epoch; answers {epoch, revision}.
  nlohmann::json restore_document(const std::string& page_id, const std::string& document_base64) {
    return control("POST", "restore", nlohmann::json{{"page_id", page_id}, {"document", document_base64}});
  }

  // Sets (0 hides; none removes the own entry) an account's permission on a page
  // and raises its access epoch; answers the new access epoch.
  std::int64_t set_permission(const std::string& page_id, const std::string& user_id, std::optional<int> level) {
    nlohmann::json body{{"page_id", page_id}, {"user_id", user_id}, {"level", nullptr}};
    if (level) body["level"] = *level;
    auto r = control("POST", "permission", body);
    return r.is_object() ? r.value("access_epoch", std::int64_t{-1}) : -1;
  }
  std::int64_t raise_access_epoch(const std::string& user_id) {
    auto r = control("POST", "access-epoch", nlohmann::json{{"user_id", user_id}});
    return r.is_object() ? r.value("access_epoch", std::int64_t{-1}) : -1;
  }

  // The replies of GET /api/favorites, /api/my-work and /api/notifications.
  void set_favorites(const nlohmann::json& reply) { control("POST", "lists", nlohmann::json{{"favorites", reply}}); }
  void set_my_work(const nlohmann::json& reply) { control("POST", "lists", nlohmann::json{{"my_work", reply}}); }
  void set_notifications(const nlohmann::json& reply) {
    control("POST", "lists", nlohmann::json{{"notifications", reply}});
  }

  // A fault rule (see the README); answers its id.
  std::int64_t add_fault(const nlohmann::json& rule) {
    auto r = control("POST", "faults", rule);
    return r.is_object() ? r.value("id", std::int64_t{-1}) : -1;
  }
  void clear_faults() { control("DELETE", "faults"); }

  // The request log: [{seq, connection, tls, method, target, headers, body, status}].
  nlohmann::json log() {
    auto r = control("GET", "log");
    return r.is_object() ? r["entries"] : nlohmann::json::array();
  }
  // The whole state: accounts, devices, items (fields, clocks, documents), files, lists, violations.
  nlohmann::json state() { return control("GET", "state"); }
  nlohmann::json violations() { return control("GET", "violations"); }
  // The violations so far, which the server then forgets (a test that expects some takes them).
  nlohmann::json take_violations() { return control("POST", "violations/clear", nlohmann::json::object()); }

  // Stops the server: closes its standard input, then signals it if it lingers.
  void stop() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
    if (pid_ <= 0) return;
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    pid_ = -1;
  }

  // A plain HTTP exchange with libcurl (no proxy, no redirects followed).
  static WorkspaceReply exchange(const std::string& method, const std::string& url,
                                 const std::optional<std::string>& body,
                                 const std::vector<std::string>& headers = {"Content-Type: application/json"},
                                 const std::string& ca_file = "") {
    WorkspaceReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) return reply;
    curl_slist* list = nullptr;
    for (const auto& h : headers) {
      if (body || h.rfind("Content-Type:", 0) != 0) list = curl_slist_append(list, h.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    if (body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) -> size_t {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
  }

 private:
  void start(const Options& options) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args{NODE_EXECUTABLE, BRANTLE_WORKSPACE_SERVER_SCRIPT};
    if (!options.tls_cert.empty()) {
      args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, NODE_EXECUTABLE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << NODE_EXECUTABLE << ": error " << rc;
      stop();
      return;
    }
    pid_ = pid;
    auto line = read_line(std::chrono::seconds(30));
    auto address = nlohmann::json::parse(line, nullptr, false);
    if (!address.is_object() || !address.contains("http")) {
      ADD_FAILURE() << "the test workspace server did not print its address (got \"" << line << "\")";
      stop();
      return;
    }
    url_ = address["http"].get<std::string>();
    if (address.contains("https")) https_url_ = address["https"].get<std::string>();
  }

  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <= 0) continue;
      char c;
      auto n = ::read(stdout_fd_, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  bool wait_exit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      auto r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string url_;
  std::string https_url_;
};

}  // namespace brantle::testing
