// A private cluster of RabbitMQ nodes with their MQTT listeners on loopback.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "process.h"

// ---- RabbitMQ cluster ------------------------------------------------------------

// True when Debian's rabbitmq-server (its scripts, rabbitmqctl, the MQTT plugin) and
// epmd are installed; tests GTEST_SKIP otherwise.
bool rabbitmq_available();
// The installed server's version ("3.10.8" in Debian 12, "4.0.5" in Debian 13), or
// empty when there is none.
std::string rabbitmq_version();

struct RabbitClusterOptions {
    int nodes = 3;
    // Erlang schedulers per node (+S n:n): each node would otherwise start one per
    // core of the machine, three nodes three times over.
    int schedulers = 2;
};

// A cluster of RabbitMQ nodes (Debian's rabbitmq-server with its rabbitmq_mqtt
// plugin) on free 127.0.0.1 ports: per node an AMQP, a distribution and an MQTT
// listener, and one epmd of the cluster's own on a port of its own, bound to
// loopback. Configuration, data, logs, the Erlang cookie and HOME are in a temp
// dir of its own; nothing of the system's rabbitmq (its service, /etc/rabbitmq,
// /var/lib/rabbitmq) is used. The nodes boot in parallel, then the second and
// later join the first (rabbitmqctl join_cluster). The MQTT listeners refuse
// anonymous clients; user() and password() are the one user there is.
// Nodes are numbered from 1. Everything is killed and removed on destruction.
class RabbitCluster {
  public:
    RabbitCluster() = default;
    ~RabbitCluster();
    RabbitCluster(const RabbitCluster &) = delete;
    RabbitCluster &operator=(const RabbitCluster &) = delete;

    // Boots and clusters the nodes and waits until every MQTT listener accepts
    // connections; false (see error(), with the nodes' logs) if not.
    bool start(const RabbitClusterOptions &options = {}, Millis timeout = Millis(180000));
    const std::string &error() const { return error_; }
    int size() const { return static_cast<int>(nodes_.size()); }

    int mqtt_port(int node) const;
    int amqp_port(int node) const;
    // "rabbit2@localhost"
    std::string node_name(int node) const;
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }
    // BOAT_BROKER_HOST for every node's MQTT listener, "127.0.0.1:p1,127.0.0.1:p2,...",
    // starting with node first and going round.
    std::string broker_list(int first = 1) const;

    // How long start() took, and of that the parallel boot and the joins, in seconds.
    double start_seconds() const { return start_seconds_; }
    double boot_seconds() const { return boot_seconds_; }
    double join_seconds() const { return join_seconds_; }

    // SIGKILL to the node's whole process group, as a crashed host: its
    // connections drop, nothing of it says goodbye.
    void kill(int node);
    // SIGSTOP / SIGCONT to the node's whole process group: a hung node, whose
    // kernel still takes connections on its listeners and answers none of them.
    void pause(int node);
    void resume(int node);
    // Boots the node again on its ports with its data, as after a crash; it
    // rejoins the cluster by itself. Waits for its MQTT listener.
    bool restart(int node, Millis timeout = Millis(120000));
    bool running(int node) const;
    // The Erlang VM's pid (the process that does the work), -1 when not running.
    pid_t vm_pid(int node) const;

    // rabbitmqctl -n <node> args...; true on exit status 0; out (optional) gets its output.
    bool ctl(int node, const std::vector<std::string> &args, std::string *out = nullptr,
             Millis timeout = Millis(60000));
    // The node's log file plus what it wrote to stdout/stderr.
    std::string log(int node) const;
    std::string dir() const;

  private:
    struct Node {
        int amqp = 0, dist = 0, mqtt = 0;
        std::string dir;
        std::unique_ptr<Process> process;
        std::string earlier_output;
    };
    bool boot(const RabbitClusterOptions &options, std::chrono::steady_clock::time_point t0,
              std::chrono::steady_clock::time_point deadline);
    bool launch(int node);
    bool wait_listening(int node, std::chrono::steady_clock::time_point deadline);
    Env node_env(int node) const;
    Env ctl_env() const;
    const Node *at(int node) const;

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> epmd_;
    int epmd_port_ = 0;
    int schedulers_ = 2;
    std::vector<Node> nodes_;
    std::string user_ = "boat-mqtt";
    std::string password_;
    double start_seconds_ = 0, boot_seconds_ = 0, join_seconds_ = 0;
    std::string error_;
};
