// A private mosquitto per test, on a loopback port picked at run time.
#include "broker.h"

#include "errno_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kMosquittoPasswd = "/usr/bin/mosquitto_passwd";

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

// A port the kernel just handed out; someone else may take it before the broker
// binds it, which start() answers by trying another.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return 0;
    }
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

bool port_accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    sockaddr_in a = loopback(port);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

namespace {

// As root mosquitto would switch to its own user, which cannot read our temp dir.
std::string current_user() {
    passwd pw{};
    passwd *found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return {};
}

} // namespace

bool broker_available() {
    return access(BrokerOptions{}.program.c_str(), X_OK) == 0 &&
           access(kMosquittoPasswd, X_OK) == 0;
}

Broker::~Broker() {
    kill();
}

std::string dynamic_security_plugin() {
    // Debian's mosquitto package puts it in the multiarch directory.
    for (const char *arch : {"x86_64-linux-gnu", "aarch64-linux-gnu", "arm-linux-gnueabihf",
                             "i386-linux-gnu", "riscv64-linux-gnu"}) {
        std::string path = std::string("/usr/lib/") + arch + "/mosquitto_dynamic_security.so";
        if (access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return "";
}

pid_t Broker::pid() const {
    return process_ ? process_->pid() : -1;
}

std::string Broker::dir() const {
    return dir_ ? dir_->path() : std::string();
}

bool Broker::start(const BrokerOptions &options, Millis timeout) {
    if (dir_) {
        error_ = "already started";
        return false;
    }
    dir_ = std::make_unique<TempDir>();
    if (dir_->path().empty()) {
        error_ = "no temp dir";
        return false;
    }
    std::string conf =
        (options.persistence ? "persistence true\npersistence_location " + dir_->path() + "/\n"
                             : std::string("persistence false\n")) +
        "log_dest file " + dir_->file("mosquitto.log") + "\n" +
        (options.log_all ? "log_type all\n" : "") + "connection_messages true\n";
    if (options.tcp_nodelay) {
        conf += "set_tcp_nodelay true\n";
    }
    std::string user = current_user();
    if (!user.empty()) {
        conf += "user " + user + "\n";
    }
    if (options.user.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        std::string passwd = dir_->file("passwd");
        Process tool;
        if (!tool.start({.program = kMosquittoPasswd,
                         .args = {"-b", "-c", passwd, options.user, options.password},
                         .mode = ProcessOptions::Mode::pipes})) {
            error_ = tool.error();
            return false;
        }
        ExitStatus st = tool.wait_exit(timeout);
        if (st != ExitStatus::exited(0)) {
            error_ =
                "mosquitto_passwd " + describe(st) + ": " + tool.output() + tool.error_output();
            return false;
        }
        conf += "allow_anonymous false\npassword_file " + passwd + "\n";
    }
    if (!options.dynamic_security.empty()) {
        std::string rules = dir_->file("dynamic-security.json");
        if (!write_text_file(rules, options.dynamic_security)) {
            error_ = "cannot write the access rules";
            return false;
        }
        std::string plugin = dynamic_security_plugin();
        if (plugin.empty()) {
            error_ = "no mosquitto_dynamic_security.so";
            return false;
        }
        conf += "plugin " + plugin + "\nplugin_opt_config_file " + rules + "\n";
    }
    if (!options.tls_cert.empty()) {
        tls_conf_ = "cafile " + options.tls_ca + "\ncertfile " + options.tls_cert + "\nkeyfile " +
                    options.tls_key + "\nrequire_certificate " +
                    (options.require_certificate ? "true" : "false") + "\n";
    }
    program_ = options.program;
    new_session_ = options.new_session;
    if (!write_text_file(dir_->file("common.conf"), conf)) {
        error_ = "cannot write the broker config";
        return false;
    }
    auto deadline = Clock::now() + timeout;
    // A port taken between free_port() and the broker's bind only costs a retry.
    for (int attempt = 0; attempt < 5 && Clock::now() < deadline; ++attempt) {
        int port = free_port();
        tls_port_ = tls_conf_.empty() ? 0 : free_port();
        if (port == 0 || (!tls_conf_.empty() && (tls_port_ == 0 || tls_port_ == port))) {
            error_ = "no free port: " + errno_text(errno);
            continue;
        }
        if (launch(port, deadline)) {
            port_ = port;
            return true;
        }
    }
    return false;
}

bool Broker::launch(int port, Clock::time_point deadline) {
    std::optional<std::string> common = read_text_file(dir_->file("common.conf"));
    std::string conf_path = dir_->file("mosquitto.conf");
    std::string tls;
    if (tls_port_ != 0) {
        tls = "listener " + std::to_string(tls_port_) + " 127.0.0.1\n" + tls_conf_;
    }
    if (!common || !write_text_file(conf_path, "listener " + std::to_string(port) + " 127.0.0.1\n" +
                                                   tls + *common)) {
        error_ = "cannot write the broker config";
        return false;
    }
    process_ = std::make_unique<Process>();
    if (!process_->start({.program = program_,
                          .args = {"-c", conf_path},
                          .mode = ProcessOptions::Mode::pipes,
                          .new_session = new_session_})) {
        error_ = process_->error();
        process_.reset();
        return false;
    }
    paused_ = false;
    for (;;) {
        // Still running once the port answers: the listener is ours, not a squatter's.
        if (port_accepts(port) && (tls_port_ == 0 || port_accepts(tls_port_)) &&
            process_->status().how == ExitStatus::How::running) {
            return true;
        }
        ExitStatus st = process_->status();
        if (st.how != ExitStatus::How::running || Clock::now() >= deadline) {
            retire(Millis(2000));
            error_ = "mosquitto on port " + std::to_string(port) + " " + describe(st) +
                     " before accepting connections; log:\n" + log();
            return false;
        }
        std::this_thread::sleep_for(Millis(10));
    }
}

// Ends the current run (SIGKILL if it is still going after timeout) and keeps its output.
void Broker::retire(Millis timeout) {
    if (!process_) {
        return;
    }
    if (process_->wait_exit(timeout).how == ExitStatus::How::running) {
        process_->signal(SIGKILL);
        process_->wait_exit(timeout);
    }
    earlier_output_ += process_->output();
    earlier_output_ += process_->error_output();
    process_.reset();
    paused_ = false;
}

bool Broker::stop(Millis timeout) {
    if (!process_) {
        return true;
    }
    process_->signal(SIGTERM);
    if (paused_) {
        process_->signal(SIGCONT);
    }
    ExitStatus st = process_->wait_exit(timeout);
    retire(timeout);
    return st.how != ExitStatus::How::running;
}

void Broker::kill() {
    if (!process_) {
        return;
    }
    process_->signal(SIGKILL);
    retire(kDefaultWait);
}

void Broker::pause() {
    if (process_ && process_->signal(SIGSTOP)) {
        paused_ = true;
    }
}

void Broker::resume() {
    if (process_ && process_->signal(SIGCONT)) {
        paused_ = false;
    }
}

bool Broker::restart(Millis timeout) {
    if (!dir_ || port_ == 0) {
        error_ = "never started";
        return false;
    }
    auto deadline = Clock::now() + timeout;
    stop(timeout);
    // mosquitto binds with SO_REUSEADDR, so only a live socket on the port stops it;
    // keep trying until whatever holds it lets go.
    while (!launch(port_, deadline)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(Millis(100));
    }
    return true;
}

std::string Broker::log() const {
    std::string out = earlier_output_;
    if (process_) {
        out += process_->output();
        out += process_->error_output();
    }
    if (dir_) {
        out += read_text_file(dir_->file("mosquitto.log")).value_or("");
    }
    return out;
}

bool Broker::wait_log(std::string_view needle, Millis timeout) const {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (log().find(needle) != std::string::npos) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(Millis(20));
    }
}
