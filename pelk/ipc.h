#pragma once
// Unix-socket endpoints named after a service: one request frame and one
// reply frame per connection, served by a thread of the endpoint's own.

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace pelk {

// The path is "/tmp/" (or the home directory + "/") + name + ".ipc", cut to
// the 108 bytes of a socket address; path receives the path as cut, which is
// the socket file's name. fd receives the socket (-1 when none was made).
// Listen mode replaces any file at the path and sets mode 0660 (group_only)
// or 0666; connect mode connects.
bool open_ipc_socket(std::string& path, const std::string& name, bool listen, int& fd, bool group_only,
                     bool in_home);

class pipe_server;

class ipc {
public:
    // Opens the listening endpoint in "/tmp/". On failure: errno_error("ipc",
    // "socket") with throw_on_error, else an endpoint that does not serve.
    // The constructor does not start the server, on purpose: its thread calls
    // handle, which must not run on a half-built subclass. Connections wait
    // in the backlog until start().
    ipc(const std::string& name, bool throw_on_error, bool group_only);
    ipc(const ipc&) = delete;
    ipc& operator=(const ipc&) = delete;
    // Stops. A subclass whose handle uses its own members calls stop() in its
    // destructor, before those go.
    virtual ~ipc();

    // Run on the server thread; fd is the connection (for peer checks).
    // A subclass that overrides one form says "using ipc::handle;".
    virtual std::string handle(int /*fd*/, const std::string& request) { return handle(request); }
    virtual std::string handle(const std::string& request) = 0;

    // Starts the server thread; call once the object is complete (the thread
    // calls handle). Nothing when the endpoint does not serve or runs already.
    void start();
    // Final: stops the thread and removes the socket file.
    void stop();
    bool serving() const { return server_ != nullptr; }
    const std::string& path() const { return path_; }

private:
    std::unique_ptr<pipe_server> server_;
    std::string path_;
    // The socket file as bound, so stop removes no newer endpoint's file.
    dev_t file_dev_ = 0;
    ino_t file_ino_ = 0;
};

// Sends one request and, with reply given, reads one reply. Flag value 4
// uses the endpoint in the home directory. False (and a log line) when any
// step fails.
bool sendCommandEx(const std::string& name, const std::string& request, uint32_t flags, std::string* reply);
bool sendCommand(const std::string& name, const std::string& request, std::string* reply);

namespace detail {
// Receive and send time-out of accepted connections; no conforming client
// meets it. Tests shorten it.
void set_ipc_connection_timeout_ms(int64_t ms);
} // namespace detail

} // namespace pelk
