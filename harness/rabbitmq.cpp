// A private RabbitMQ cluster per test: Debian's rabbitmq-server run from its
// library directory as the user we are, each node in a dir of its own, one epmd
// of the cluster's own, every listener on loopback.
#include "rabbitmq.h"

#include "broker.h"
#include "errno_text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The scripts themselves, not /usr/sbin's wrappers: those switch to the rabbitmq
// user, which could neither read our dirs nor use our cookie.
constexpr const char *kRabbitServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr const char *kRabbitCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";
constexpr const char *kEpmd = "/usr/bin/epmd";
// The server's library and its MQTT plugin carry the version in their names:
// 3.10.8 in Debian 12, 4.0.5 (MQTT built in the broker's core, MQTT 5) in 13.
constexpr const char *kRabbitLib = "/usr/lib/rabbitmq/lib";
constexpr const char *kServerPrefix = "rabbitmq_server-";
constexpr const char *kMqttPrefix = "rabbitmq_mqtt-";

// The name of DIR's first entry (in name order) that starts with PREFIX, or empty.
std::string entry_named(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string random_secret() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 24; i++) {
        out += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
    }
    return out;
}

// Distinct free ports: free_port() may hand the same one out twice in a row.
bool take_ports(std::vector<int> &taken, int count, std::vector<int> &out) {
    for (int i = 0; i < count; i++) {
        int port = 0;
        for (int tries = 0; tries < 20 && port == 0; tries++) {
            int p = free_port();
            if (p != 0 && std::find(taken.begin(), taken.end(), p) == taken.end()) {
                port = p;
            }
        }
        if (port == 0) {
            return false;
        }
        taken.push_back(port);
        out.push_back(port);
    }
    return true;
}

} // namespace

std::string rabbitmq_version() {
    std::string lib = entry_named(kRabbitLib, kServerPrefix);
    return lib.empty() ? std::string() : lib.substr(std::string(kServerPrefix).size());
}

bool rabbitmq_available() {
    std::string version = rabbitmq_version();
    return access(kRabbitServer, X_OK) == 0 && access(kRabbitCtl, X_OK) == 0 &&
           access(kEpmd, X_OK) == 0 && !version.empty() &&
           !entry_named(std::string(kRabbitLib) + "/" + kServerPrefix + version + "/plugins",
                        kMqttPrefix)
                .empty();
}

RabbitCluster::~RabbitCluster() {
    for (int n = 1; n <= size(); n++) {
        kill(n);
    }
    if (epmd_) {
        epmd_->signal(SIGKILL);
        epmd_->wait_exit(kDefaultWait);
    }
}

const RabbitCluster::Node *RabbitCluster::at(int node) const {
    return node >= 1 && node <= size() ? &nodes_[static_cast<size_t>(node - 1)] : nullptr;
}

int RabbitCluster::mqtt_port(int node) const {
    return at(node) ? at(node)->mqtt : 0;
}

int RabbitCluster::amqp_port(int node) const {
    return at(node) ? at(node)->amqp : 0;
}

std::string RabbitCluster::node_name(int node) const {
    return "rabbit" + std::to_string(node) + "@localhost";
}

std::string RabbitCluster::broker_list(int first) const {
    std::string out;
    for (int i = 0; i < size(); i++) {
        int n = (first - 1 + i) % size() + 1;
        // In steps: GCC 12 warns of a false overlap in one chain of + (-Werror=restrict).
        if (!out.empty()) {
            out += ',';
        }
        out += "127.0.0.1:";
        out += std::to_string(mqtt_port(n));
    }
    return out;
}

std::string RabbitCluster::dir() const {
    return dir_ ? dir_->path() : std::string();
}

bool RabbitCluster::running(int node) const {
    const Node *n = at(node);
    return n != nullptr && n->process != nullptr &&
           n->process->pid() > 0; // reaped processes are reset by kill()
}

pid_t RabbitCluster::vm_pid(int node) const {
    return running(node) ? at(node)->process->pid() : -1;
}

// What every rabbitmq program of ours needs: the cluster's epmd and cookie, and
// none of the system's settings files.
Env RabbitCluster::ctl_env() const {
    return {
        {"HOME", dir_->file("home")},
        {"ERL_EPMD_ADDRESS", "127.0.0.1"},
        {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
        {"RABBITMQ_CONF_ENV_FILE", dir_->file("no-rabbitmq-env.conf")},
        {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_->file("enabled_plugins")},
        {"RABBITMQ_CTL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
        // The rabbitmqctl of a systemd-started service: its notify socket is not ours.
        {"NOTIFY_SOCKET", std::nullopt},
    };
}

Env RabbitCluster::node_env(int node) const {
    const Node &n = *at(node);
    Env env = ctl_env();
    Env own = {
        {"RABBITMQ_NODENAME", node_name(node)},
        {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
        {"RABBITMQ_NODE_PORT", std::to_string(n.amqp)},
        {"RABBITMQ_DIST_PORT", std::to_string(n.dist)},
        {"RABBITMQ_MNESIA_BASE", n.dir + "/mnesia"},
        {"RABBITMQ_LOG_BASE", n.dir + "/log"},
        {"RABBITMQ_CONFIG_FILE", n.dir + "/rabbitmq.conf"},
        {"RABBITMQ_ADVANCED_CONFIG_FILE", n.dir + "/no-advanced.config"},
        {"RABBITMQ_PID_FILE", n.dir + "/pid"},
        // The script then execs the VM instead of staying as its parent: the VM
        // is our child and dies with us (PR_SET_PDEATHSIG survives the execs),
        // which a test that crashes would otherwise leave running. Its input
        // stays shut all the same.
        {"RABBITMQ_ALLOW_INPUT", "true"},
        {"RABBITMQ_SERVER_START_ARGS", "-noinput"},
        // The distribution listener on loopback too; our epmd is already up, so
        // the node must not start one of its own on the default port.
        {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS",
         "-kernel inet_dist_use_interface {127,0,0,1} -start_epmd false +S " +
             std::to_string(schedulers_) + ":" + std::to_string(schedulers_)},
    };
    env.insert(env.end(), own.begin(), own.end());
    return env;
}

bool RabbitCluster::launch(int node) {
    Node &n = nodes_[static_cast<size_t>(node - 1)];
    n.process = std::make_unique<Process>();
    if (!n.process->start({.program = kRabbitServer,
                           .env = node_env(node),
                           .mode = ProcessOptions::Mode::pipes,
                           .stdout_file = n.dir + "/stdout",
                           .stderr_file = n.dir + "/stdout"})) {
        error_ = node_name(node) + ": " + n.process->error();
        n.process.reset();
        return false;
    }
    return true;
}

// Until the node's AMQP and MQTT listeners answer (the MQTT one opens last, once the
// plugin has booted), while its process runs.
bool RabbitCluster::wait_listening(int node, Clock::time_point deadline) {
    Node &n = nodes_[static_cast<size_t>(node - 1)];
    for (;;) {
        if (!n.process || n.process->status().how != ExitStatus::How::running) {
            error_ = node_name(node) + " ended before listening; log:\n" + log(node);
            return false;
        }
        if (port_accepts(n.mqtt) && port_accepts(n.amqp)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            error_ = node_name(node) + " not listening in time; log:\n" + log(node);
            return false;
        }
        std::this_thread::sleep_for(Millis(50));
    }
}

bool RabbitCluster::start(const RabbitClusterOptions &options, Millis timeout) {
    if (dir_) {
        error_ = "already started";
        return false;
    }
    auto t0 = Clock::now();
    auto deadline = t0 + timeout;
    if (boot(options, t0, deadline)) {
        return true;
    }
    // A port found free was taken by another test before a node bound it: all
    // again on other ports, once.
    if (error_.find("eaddrinuse") == std::string::npos) {
        return false;
    }
    for (int n = 1; n <= size(); n++) {
        kill(n);
    }
    if (epmd_) {
        epmd_->signal(SIGKILL);
        epmd_->wait_exit(kDefaultWait);
    }
    nodes_.clear();
    epmd_.reset();
    dir_.reset();
    return boot(options, t0, deadline);
}

bool RabbitCluster::boot(const RabbitClusterOptions &options, Clock::time_point t0,
                         Clock::time_point deadline) {
    dir_ = std::make_unique<TempDir>("/tmp/boat-rabbit-");
    if (dir_->path().empty()) {
        error_ = "no temp dir";
        return false;
    }
    schedulers_ = options.schedulers;
    password_ = random_secret();
    std::vector<int> taken;
    std::vector<int> ports;
    if (!take_ports(taken, 1 + 3 * options.nodes, ports)) {
        error_ = "no free ports";
        return false;
    }
    epmd_port_ = ports[0];
    std::string home = dir_->file("home");
    std::string cookie = home + "/.erlang.cookie";
    // Erlang refuses a cookie file others may read.
    if (mkdir(home.c_str(), 0700) != 0 || !write_text_file(cookie, random_secret()) ||
        chmod(cookie.c_str(), 0400) != 0 ||
        !write_text_file(dir_->file("enabled_plugins"), "[rabbitmq_mqtt].\n")) {
        error_ = "cannot write the cluster's files: " + errno_text(errno);
        return false;
    }
    epmd_ = std::make_unique<Process>();
    if (!epmd_->start({.program = kEpmd,
                       .args = {"-port", std::to_string(epmd_port_)},
                       .env = {{"ERL_EPMD_ADDRESS", "127.0.0.1"}},
                       .mode = ProcessOptions::Mode::pipes})) {
        error_ = "epmd: " + epmd_->error();
        return false;
    }
    while (!port_accepts(epmd_port_)) {
        if (epmd_->status().how != ExitStatus::How::running || Clock::now() >= deadline) {
            error_ = "epmd did not listen: " + epmd_->output() + epmd_->error_output();
            return false;
        }
        std::this_thread::sleep_for(Millis(10));
    }
    nodes_.resize(static_cast<size_t>(options.nodes));
    for (int node = 1; node <= options.nodes; node++) {
        Node &n = nodes_[static_cast<size_t>(node - 1)];
        // ports[0] is epmd's; then three per node.
        size_t base = 3 * static_cast<size_t>(node) - 2;
        n.amqp = ports[base];
        n.dist = ports[base + 1];
        n.mqtt = ports[base + 2];
        n.dir = dir_->file("node" + std::to_string(node));
        // The MQTT user is the node's default user, made when the first node boots;
        // the others take the first one's users when they join.
        std::string conf = "listeners.tcp.default = 127.0.0.1:" + std::to_string(n.amqp) +
                           "\n"
                           "mqtt.listeners.tcp.default = 127.0.0.1:" +
                           std::to_string(n.mqtt) +
                           "\n"
                           "mqtt.allow_anonymous = false\n"
                           "mqtt.tcp_listen_options.nodelay = true\n"
                           "default_user = " +
                           user_ + "\ndefault_pass = " + password_ +
                           "\n"
                           "loopback_users = none\n"
                           "log.file.level = info\n"
                           "log.console = false\n";
        if (mkdir(n.dir.c_str(), 0700) != 0 || !write_text_file(n.dir + "/rabbitmq.conf", conf)) {
            error_ = "cannot write " + n.dir + ": " + errno_text(errno);
            return false;
        }
    }
    // Booting is most of the time (a lone node's MQTT plugin waits seconds for peers
    // before it elects itself), so all nodes boot at once.
    for (int node = 1; node <= size(); node++) {
        if (!launch(node)) {
            return false;
        }
    }
    for (int node = 1; node <= size(); node++) {
        if (!wait_listening(node, deadline)) {
            return false;
        }
    }
    boot_seconds_ = seconds_since(t0);
    auto t1 = Clock::now();
    // One join at a time: two at once race in the first node's schema store (seen
    // as start_app's ":noproc", or a boot that times out negotiating with it, on a
    // loaded machine). A join that fails all the same is made again from a reset
    // node, since a half-joined one refuses join_cluster.
    std::vector<std::string> failures(static_cast<size_t>(size()));
    for (int node = 2; node <= size(); node++) {
        std::string &failure = failures[static_cast<size_t>(node - 1)];
        std::string out;
        for (int attempt = 0; attempt < 3; attempt++) {
            failure.clear();
            for (const std::vector<std::string> &args :
                 {std::vector<std::string>{"stop_app"}, std::vector<std::string>{"reset"},
                  std::vector<std::string>{"join_cluster", node_name(1)},
                  std::vector<std::string>{"start_app"}}) {
                if (!ctl(node, args, &out)) {
                    failure = node_name(node) + ": rabbitmqctl " + args[0] + ": " + out;
                    break;
                }
            }
            if (failure.empty()) {
                break;
            }
        }
    }
    for (const std::string &f : failures) {
        if (!f.empty()) {
            error_ = f;
            return false;
        }
    }
    for (int node = 2; node <= size(); node++) {
        if (!wait_listening(node, deadline)) {
            return false;
        }
    }
    join_seconds_ = seconds_since(t1);
    start_seconds_ = seconds_since(t0);
    return true;
}

// rabbitmqctl is an Erlang node too: a distribution port of its own for each run,
// so that runs in parallel (and other clusters' runs) do not fight over the
// script's fixed default range.
bool RabbitCluster::ctl(int node, const std::vector<std::string> &args, std::string *out,
                        Millis timeout) {
    if (!dir_ || at(node) == nullptr) {
        if (out != nullptr) {
            *out = "no such node";
        }
        return false;
    }
    int port = free_port();
    Env env = ctl_env();
    env.push_back({"RABBITMQ_CTL_DIST_PORT_MIN", std::to_string(port)});
    env.push_back({"RABBITMQ_CTL_DIST_PORT_MAX", std::to_string(port)});
    std::vector<std::string> argv = {"-n", node_name(node)};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    if (!p.start({.program = kRabbitCtl,
                  .args = argv,
                  .env = env,
                  .mode = ProcessOptions::Mode::journal})) {
        if (out != nullptr) {
            *out = p.error();
        }
        return false;
    }
    ExitStatus st = p.wait_exit(timeout);
    if (st.how == ExitStatus::How::running) {
        p.stop(Millis(2000));
    }
    if (out != nullptr) {
        *out = p.output() + (st == ExitStatus::exited(0) ? "" : "\n(" + describe(st) + ")");
    }
    return st == ExitStatus::exited(0);
}

void RabbitCluster::kill(int node) {
    if (at(node) == nullptr) {
        return;
    }
    Node &n = nodes_[static_cast<size_t>(node - 1)];
    if (!n.process) {
        return;
    }
    // The group: the VM and its port helpers at once.
    if (n.process->pid() > 0) {
        ::kill(-n.process->pid(), SIGKILL);
    }
    n.process->wait_exit(kDefaultWait);
    n.earlier_output += read_text_file(n.dir + "/stdout").value_or("");
    n.process.reset();
}

void RabbitCluster::pause(int node) {
    const Node *n = at(node);
    if (n != nullptr && n->process && n->process->pid() > 0) {
        ::kill(-n->process->pid(), SIGSTOP);
    }
}

void RabbitCluster::resume(int node) {
    const Node *n = at(node);
    if (n != nullptr && n->process && n->process->pid() > 0) {
        ::kill(-n->process->pid(), SIGCONT);
    }
}

bool RabbitCluster::restart(int node, Millis timeout) {
    if (at(node) == nullptr || !dir_) {
        error_ = "no such node";
        return false;
    }
    auto deadline = Clock::now() + timeout;
    kill(node);
    // The killed node's listeners may linger a moment in the kernel; its own
    // ports are what it must have again, so wait until they are free.
    const Node &n = *at(node);
    while (port_accepts(n.mqtt) || port_accepts(n.amqp)) {
        if (Clock::now() >= deadline) {
            error_ = node_name(node) + ": its ports are still taken";
            return false;
        }
        std::this_thread::sleep_for(Millis(50));
    }
    return launch(node) && wait_listening(node, deadline);
}

std::string RabbitCluster::log(int node) const {
    const Node *n = at(node);
    if (n == nullptr) {
        return {};
    }
    return n->earlier_output + read_text_file(n->dir + "/stdout").value_or("") +
           read_text_file(n->dir + "/log/" + node_name(node) + ".log").value_or("");
}
