// A restore server for tests: takes a request up to its "#END" line, keeps it, and answers
// with a scripted reply that it can split, hold back, or cut short.
#ifndef INC_restoreSim_H
#define INC_restoreSim_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RestoreSimConfig {
    std::string address = "127.0.0.1";
    unsigned short port = 4567;       // 0: any free port
    std::string reply;                // sent after each request
    std::vector<size_t> splits;       // reply offsets where a send ends and a pause follows
    double splitDelay = 0.05;         // seconds between the pieces
    bool silent = false;              // read the request, answer nothing, keep the line open
    long closeAfter = -1;             // close after this many reply bytes (-1: whole reply)
};

class RestoreSim {
public:
    explicit RestoreSim(RestoreSimConfig config);
    ~RestoreSim();
    RestoreSim(const RestoreSim &) = delete;
    RestoreSim &operator=(const RestoreSim &) = delete;

    // Binds and starts serving; false with the cause in *error.
    bool start(std::string *error = nullptr);
    void stop();
    unsigned short port() const { return port_; }
    std::string source() const;   // "address:port"
    // Every request taken so far, each up to and with its "#END" line.
    std::vector<std::string> requests();
    int connections() const { return connections_; }
    void setReply(const std::string &reply);

private:
    void serve();
    void answer(int sock);

    RestoreSimConfig config_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

#endif
