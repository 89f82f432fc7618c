#include "diagnosis/report/http_probe.h"

#include "common/text_conversion.h"
#include "tests/support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace
{

// The probe's lines for each way a server answers, and the request it sent;
// each row serves its own loopback address.
TEST(HttpTest, LinesForEachWayTheServerAnswers)
{
    const struct
    {
        const char* name;
        const char* served; // nullptr: nothing listens
        size_t answerBytes;
        LoopbackHttpServer::Ending ending;
        const wchar_t* host;
        const wchar_t* backup;
        const wchar_t* lines; // after the first line, which names host and backup
        const char* request;
    } cases[] = {
        {"a dotted address needs no lookup, and every byte counts", "127.0.0.81", 50000,
         LoopbackHttpServer::Ending::Close, L"127.0.0.81", L"127.0.0.99", LR"(    Recv total len = 50000, tick = \d+\r\n)",
         "GET / HTTP/1.1\r\nHost: 127.0.0.81\r\nConnection: close\r\n\r\n"},
        // A reserved name: no lookup of it can succeed. The Host header names
        // the host, not the address used.
        {"an unresolvable name falls back to the backup address", "127.0.0.82", 700,
         LoopbackHttpServer::Ending::Close, L"no-such-host.norvex.invalid", L"127.0.0.82",
         LR"(    gethostbyname failed\. 110\d\d\r\n    Recv total len = 700, tick = \d+\r\n)",
         "GET / HTTP/1.1\r\nHost: no-such-host.norvex.invalid\r\nConnection: close\r\n\r\n"},
        {"a refused connection fails connect and send", nullptr, 0, LoopbackHttpServer::Ending::Close, L"127.0.0.83",
         L"127.0.0.83", LR"(    connect failed\. 10061\r\n    send failed\. \d+\r\n    Recv total len = 0, tick = \d+\r\n)",
         nullptr},
        {"a reset during the answer keeps the partial total", "127.0.0.84", 3000, LoopbackHttpServer::Ending::Reset,
         L"127.0.0.84", L"127.0.0.84", LR"(    recv failed\. 10054\r\n    Recv total len = 3000, tick = \d+\r\n)",
         "GET / HTTP/1.1\r\nHost: 127.0.0.84\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<LoopbackHttpServer> server;
        if (c.served != nullptr)
        {
            server = std::make_unique<LoopbackHttpServer>(c.served, MakeHttpAnswer(c.answerBytes), 1, c.ending);
            ASSERT_TRUE(server->IsListening());
        }
        const std::wstring text = TestHttpConnection(c.host, c.backup);
        const std::wstring firstLine =
            L"Test HTTP Connection by " + std::wstring(c.host) + L" with backup IP " + c.backup + L"\r\n";
        ASSERT_EQ(0u, text.find(firstLine)) << WideToAnsi(text);
        EXPECT_TRUE(std::regex_match(text.substr(firstLine.size()), std::wregex(c.lines))) << WideToAnsi(text);
        if (server)
        {
            EXPECT_EQ(std::vector<std::string>{c.request}, server->Requests());
        }
    }
}

} // namespace
