// Proxy request bytes and the checks of proxy replies, fed whole and byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/peers/IpAddress.h"
#include "engine/peers/ProxyHandshake.h"

namespace koruvan::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kIp = HostToNet32(0x0A000102);  // 10.0.1.2

std::int32_t Check(std::int32_t type, const std::string& reply) {
    // A heap copy of exactly the reply, so a read past it is caught by the sanitizers.
    const std::vector<std::uint8_t> copy(reply.begin(), reply.end());
    return CheckProxyReply(type, copy.data(), copy.size());
}

// Every proper prefix of a complete reply is incomplete; the whole gives its length, and
// bytes after it are left alone.
void ExpectCompleteOnlyAtTheEnd(std::int32_t type, const std::string& reply) {
    for (std::size_t n = 0; n < reply.size(); ++n) {
        EXPECT_EQ(Check(type, reply.substr(0, n)), kProxyReplyIncomplete) << "prefix " << n;
    }
    EXPECT_EQ(Check(type, reply), static_cast<std::int32_t>(reply.size()));
    EXPECT_EQ(Check(type, reply + "peer data"), static_cast<std::int32_t>(reply.size()));
}

TEST(ProxyRequest, Base64MatchesTheStandardVectors) {
    EXPECT_EQ(Base64Encode(""), "");
    EXPECT_EQ(Base64Encode("f"), "Zg==");
    EXPECT_EQ(Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(Base64Encode("foo"), "Zm9v");
    EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(Base64Encode("\xff\xfe"), "//4=");
    EXPECT_EQ(Base64Encode(std::string("\xfb\xff\x00", 3)), "+/8A");
}

TEST(ProxyRequest, HttpTunnelRequestBytes) {
    TProxySettings proxy;
    proxy.target = "10.0.1.2:8080 HTTP/1.1\r\n";
    EXPECT_EQ(BuildHttpTunnelRequest(proxy), "CONNECT 10.0.1.2:8080 HTTP/1.1\r\n\r\n");

    proxy.user = "Aladdin";
    proxy.password = "open sesame";
    proxy.domain = "corp";
    EXPECT_EQ(BuildHttpTunnelRequest(proxy),
              "CONNECT 10.0.1.2:8080 HTTP/1.1\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
              "Domain: corp\r\n\r\n");
    EXPECT_EQ(BuildHttpTunnelRequest(proxy, true),
              "CONNECT 10.0.1.2:8080 HTTP/1.1\r\n"
              "Proxy-Authorization: Basic ******\r\n"
              "Domain: corp\r\n\r\n");

    proxy.method = "GET";
    proxy.user.clear();
    proxy.domain.clear();
    proxy.target = "http://h/x HTTP/1.1\r\n";
    EXPECT_EQ(BuildHttpTunnelRequest(proxy), "GET http://h/x HTTP/1.1\r\n\r\n");
}

TEST(ProxyRequest, HttpTunnelRefusesTextsThatWouldInjectLines) {
    TProxySettings proxy;
    proxy.target = "h:80 HTTP/1.1\r\nX-Evil: 1\r\n";
    EXPECT_EQ(BuildHttpTunnelRequest(proxy), "");
    proxy.target = "h:80 HTTP/1.1";  // no line end
    EXPECT_EQ(BuildHttpTunnelRequest(proxy), "");
    proxy.target = "h:80 HTTP/1.1\r\n";
    proxy.domain = "a\r\nX-Evil: 1";
    EXPECT_EQ(BuildHttpTunnelRequest(proxy), "");
    proxy.domain.clear();
    proxy.method = "GET /";
    EXPECT_EQ(BuildHttpTunnelRequest(proxy), "");
    proxy.method.clear();
    proxy.user = "line\r\nbreak";  // encoded, so harmless
    EXPECT_NE(BuildHttpTunnelRequest(proxy), "");
}

TEST(ProxyRequest, Socks4AndSocks4aRequestBytes) {
    EXPECT_EQ(BuildSocks4Request(kIp, 8080, ""), (Bytes{4, 1, 0x1F, 0x90, 10, 0, 1, 2, 0}));
    EXPECT_EQ(BuildSocks4Request(kIp, 443, "ab.c"),
              (Bytes{4, 1, 0x01, 0xBB, 0, 0, 0, 1, 0, 'a', 'b', '.', 'c', 0}));
    EXPECT_TRUE(BuildSocks4Request(kIp, 0, "").empty());
    EXPECT_TRUE(BuildSocks4Request(kIp, 80, std::string("a\0b", 3)).empty());

    const std::string longName(300, 'n');
    const Bytes request = BuildSocks4Request(kIp, 80, longName);
    ASSERT_EQ(request.size(), 9u + 255u + 1u) << "only the first 255 characters are sent";
    EXPECT_EQ(request[9], 'n');
    EXPECT_EQ(request[9 + 254], 'n');
    EXPECT_EQ(request.back(), 0);
}

TEST(ProxyRequest, Socks5RequestBytes) {
    EXPECT_EQ(BuildSocks5Greeting(false), (Bytes{5, 1, 0}));
    EXPECT_EQ(BuildSocks5Greeting(true), (Bytes{5, 1, 2}));
    EXPECT_EQ(BuildSocks5Credentials("ab", "xyz"), (Bytes{1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
    EXPECT_EQ(BuildSocks5Credentials("u", ""), (Bytes{1, 1, 'u', 0}));
    const Bytes login = BuildSocks5Credentials(std::string(256, 'u'), std::string(999, 'p'));
    ASSERT_EQ(login.size(), 1u + 1 + 255 + 1 + 255);
    EXPECT_EQ(login[1], 255);
    EXPECT_EQ(login[257], 255);

    EXPECT_EQ(BuildSocks5Connect(kIp, 80, ""), (Bytes{5, 1, 0, 1, 10, 0, 1, 2, 0, 80}));
    EXPECT_EQ(BuildSocks5Connect(kIp, 0x1234, "ex.org"),
              (Bytes{5, 1, 0, 3, 6, 'e', 'x', '.', 'o', 'r', 'g', 0x12, 0x34}));
    EXPECT_EQ(BuildSocks5Connect(kIp, 80, std::string(400, 'h')).size(), 4u + 1 + 255 + 2);
    EXPECT_TRUE(BuildSocks5Connect(kIp, 0, "").empty());
}

TEST(ProxyReply, HttpTunnelNeedsTwoSuccessDigitsAndAWholeHeader) {
    ExpectCompleteOnlyAtTheEnd(kProxyHttp, "HTTP/1.1 200 Connection established\r\n\r\n");
    ExpectCompleteOnlyAtTheEnd(kProxyHttp, "HTTP/1.0 200 OK\n\n");
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1 204 No Content\r\n\r\n"), 27);
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
              kProxyReplyFailed);
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1 502 Bad Gateway\r\n\r\n"), kProxyReplyFailed);
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1 2\r\n\r\n"), kProxyReplyFailed);
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1\r\n\r\n"), kProxyReplyFailed) << "no status word";
    EXPECT_EQ(Check(kProxyHttp, "\r\n\r\n"), kProxyReplyFailed);
    EXPECT_EQ(Check(kProxyHttp, "  HTTP/1.1   200\tOK\r\n\r\n"), 23) << "blanks between words";
}

TEST(ProxyReply, HttpTunnelBodyIsPartOfTheReply) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde";
    ExpectCompleteOnlyAtTheEnd(kProxyHttp, reply);
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1 200 OK\r\ncontent-length:3\r\n\r\nxyz"), 40);
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nDATA"), 38);
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"), kProxyReplyFailed);
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"),
              kProxyReplyFailed);
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"),
              kProxyReplyFailed)
        << "a body length that cannot be held is refused, not wrapped";
    EXPECT_EQ(Check(kProxyHttp, "HTTP/1.1 200 OK\r\nX-Content-Length: 7\r\n\r\n"), 40)
        << "only a line that starts with the name counts";
}

TEST(ProxyReply, HttpTunnelGivesUpOnAnEndlessHeader) {
    std::string endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < 16 * 1024) {
        endless += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    }
    EXPECT_EQ(Check(kProxyHttp, endless), kProxyReplyFailed);
    EXPECT_EQ(Check(kProxyHttp, endless.substr(0, 8000)), kProxyReplyIncomplete);
}

TEST(ProxyReply, Socks4GrantsOnlyWithZeroThenZ) {
    const std::string granted("\x00\x5A\x1F\x90\x7F\x00\x00\x01", 8);
    ExpectCompleteOnlyAtTheEnd(kProxySocks4, granted);
    EXPECT_EQ(Check(kProxySocks4a, granted), 8);
    EXPECT_EQ(Check(kProxySocks4, std::string("\x00\x5B\0\0\0\0\0\0", 8)), kProxyReplyFailed);
    EXPECT_EQ(Check(kProxySocks4, std::string("\x04\x5A\0\0\0\0\0\0", 8)), kProxyReplyFailed);
    EXPECT_EQ(Check(kProxySocks4, std::string("\x00\x5B", 2)), kProxyReplyIncomplete)
        << "judged only once all 8 bytes are there";
}

TEST(ProxyReply, Socks5LengthFollowsTheAddressType) {
    ExpectCompleteOnlyAtTheEnd(kProxySocks5,
                               std::string("\x05\x00\x00\x01\x7F\0\0\x01\x1F\x90", 10));
    ExpectCompleteOnlyAtTheEnd(kProxySocks5,
                               std::string("\x05\x00\x00\x03\x09localhost\x1F\x90", 16));
    ExpectCompleteOnlyAtTheEnd(kProxySocks5, std::string("\x05\x00\x00\x03\x00\x1F\x90", 7));
    ExpectCompleteOnlyAtTheEnd(
        kProxySocks5, std::string("\x05\x00\x00\x04", 4) + std::string(16, '\x01') + "\x1F\x90");
    EXPECT_EQ(Check(kProxySocks5, std::string("\x05\x00\x00\x05\0\0\0\0\0\0", 10)),
              kProxyReplyFailed);
    EXPECT_EQ(Check(kProxySocks5, std::string("\x05", 1)), kProxyReplyIncomplete);
    EXPECT_EQ(Check(kProxySocks5, std::string("\x05\x02", 2)), kProxyReplyFailed)
        << "a refusal is known from the second byte on";
    EXPECT_EQ(Check(kProxySocks5, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)),
              kProxyReplyFailed);
}

TEST(ProxyReply, UnknownTypeOrNoBytes) {
    EXPECT_EQ(CheckProxyReply(kProxyNone, nullptr, 0), kProxyReplyFailed);
    EXPECT_EQ(CheckProxyReply(9, reinterpret_cast<const std::uint8_t*>("x"), 1), kProxyReplyFailed);
    for (const std::int32_t type : {kProxyHttp, kProxySocks4, kProxySocks5, kProxySocks4a}) {
        EXPECT_EQ(CheckProxyReply(type, nullptr, 0), kProxyReplyIncomplete);
    }
}

}  // namespace
}  // namespace koruvan::engine
