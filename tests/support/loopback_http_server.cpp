/*
 * Runs a small HTTP server on port 80 of a loopback address, on its own thread, for a set number
 * of connections. For each connection it records the request headers and sends one fixed answer.
 * It then ends the connection with an orderly shutdown or, for Ending::Reset, with a reset.
 * Requests() waits for that thread before handing back what it recorded. The destructor stops the
 * thread through m_isStopping and then closes the listener.
 */
#include "tests/support/loopback_http_server.h"

#include <cstring>

LoopbackHttpServer::LoopbackHttpServer(const char* address, std::string answer, int connections, Ending ending)
    : m_answer(std::move(answer)), m_connections(connections), m_ending(ending)
{
    // Winsock is started before the address check, so the WSACleanup in the destructor is balanced
    // even when no socket is opened.
    WSADATA wsaData;
    ::WSAStartup(MAKEWORD(2, 2), &wsaData);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = ::htons(80);
    local.sin_addr.s_addr = ::inet_addr(address);
    if ((::ntohl(local.sin_addr.s_addr) >> 24) != 127)
    {
        return; // loopback only
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Tests reuse the port at once; earlier connections may linger in TIME_WAIT.
    BOOL reuse = TRUE;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof(reuse));
    if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == SOCKET_ERROR ||
        ::listen(m_listener, 8) == SOCKET_ERROR)
    {
        ::closesocket(m_listener);
        m_listener = INVALID_SOCKET;
        return;
    }
    // The serving thread starts only once the listener is bound and listening.
    m_thread = std::thread(&LoopbackHttpServer::Serve, this);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Serve checks this flag at each 100 ms select step. The thread is joined before the listener
    // is closed, so it never uses a closed socket.
    m_isStopping = true;
    if (m_thread.joinable())
    {
        m_thread.join();
    }
    if (m_listener != INVALID_SOCKET)
    {
        ::closesocket(m_listener);
    }
    ::WSACleanup();
}

// Blocks until Serve returns, which happens after m_connections connections. After the join,
// m_requests can be read without racing the thread.
std::vector<std::string> LoopbackHttpServer::Requests()
{
    if (m_thread.joinable())
    {
        m_thread.join();
    }
    return m_requests;
}

void LoopbackHttpServer::Serve()
{
    // served counts only accepted connections. Select timeouts and failed accepts do not use up
    // the count.
    for (int served = 0; served < m_connections && !m_isStopping;)
    {
        // Waits in short steps so that the destructor can end the server.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_listener, &readable);
        timeval step = { 0, 100 * 1000 };
        if (::select(0, &readable, nullptr, nullptr, &step) <= 0)
        {
            continue;
        }
        SOCKET client = ::accept(m_listener, nullptr, nullptr);
        if (client == INVALID_SOCKET)
        {
            continue;
        }
        ++served;
        std::string request;
        char buffer[1024];
        int received;
        // Reads until the blank line that ends the headers, or until the client closes or fails.
        // Any body is not read.
        while (request.find("\r\n\r\n") == std::string::npos &&
               (received = ::recv(client, buffer, sizeof(buffer), 0)) > 0)
        {
            request.append(buffer, static_cast<size_t>(received));
        }
        m_requests.push_back(request);
        ::send(client, m_answer.data(), static_cast<int>(m_answer.size()), 0);
        if (m_ending == Ending::Reset)
        {
            // Let the client take the answer first, then end without an
            // orderly close: a zero linger time makes the close a reset.
            ::Sleep(300);
            linger abort = { 1, 0 };
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort));
        }
        else
        {
            ::shutdown(client, SD_SEND);
        }
        ::closesocket(client);
    }
}

// Pads the fixed 64-byte header block with 'x' up to totalBytes. For example, MakeHttpAnswer(100)
// adds 36 bytes of 'x'. Sizes below 64 return the headers unchanged.
std::string MakeHttpAnswer(size_t totalBytes)
{
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    if (answer.size() < totalBytes)
    {
        answer.append(totalBytes - answer.size(), 'x');
    }
    return answer;
}
