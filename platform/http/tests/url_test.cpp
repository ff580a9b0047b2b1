#include "platform/http/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zyr::http {
namespace {

struct Case {
  const char* input;
  const char* serialized;  // nullptr: refused
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.input; }

class UrlParse : public ::testing::TestWithParam<Case> {};

TEST_P(UrlParse, NormalFormOrRefusal) {
  const Case& c = GetParam();
  auto url = parse_url(c.input);
  if (c.serialized == nullptr) {
    EXPECT_FALSE(url.has_value()) << c.input << " -> " << (url ? url->serialize() : "");
    if (!url) {
      EXPECT_FALSE(url.error().empty());
    }
  } else {
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->serialize(), c.serialized) << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        // Scheme and host are lower-cased, the default port dropped, an empty path is "/".
        Case{"HTTPS://Dl.Example.COM", "https://dl.example.com/"},
        Case{"https://dl.example.com:443/a", "https://dl.example.com/a"},
        Case{"https://dl.example.com:0443/a", "https://dl.example.com/a"},
        Case{"https://dl.example.com:8443/a", "https://dl.example.com:8443/a"},
        Case{"http://dl.example.com:443/", "http://dl.example.com:443/"},
        Case{"https://dl.example.com:/a", "https://dl.example.com/a"}, Case{"https://dl.example.com:65536/", nullptr},
        Case{"https://dl.example.com:44a/", nullptr},
        // Slashes after the scheme are not needed and may be backslashes.
        Case{"https:dl.example.com/x", "https://dl.example.com/x"},
        Case{"https:\\\\dl.example.com\\x\\y", "https://dl.example.com/x/y"},
        Case{"https:////dl.example.com/x", "https://dl.example.com/x"},
        // Surrounding blanks and controls go, inner tabs and line breaks go.
        Case{"  https://dl.exa\tmple.com/a\nb \x01", "https://dl.example.com/ab"},
        // Credentials: the last "@" ends them; the first ":" splits them.
        Case{"https://user:pa:ss@dl.example.com/", "https://user:pa%3Ass@dl.example.com/"},
        Case{"https://a@b@dl.example.com/", "https://a%40b@dl.example.com/"},
        Case{"https://@dl.example.com/", "https://dl.example.com/"}, Case{"https://user@/x", nullptr},
        Case{"https://dl.example.com@evil.example/x", "https://dl.example.com@evil.example/x"},
        // Dot segments, percent-encoding of the path and the query.
        Case{"https://h/a/./b/../c/%2e%2E/d", "https://h/a/d"}, Case{"https://h/a/..", "https://h/"},
        Case{"https://h/../../x", "https://h/x"},
        Case{"https://h/a b\"<>`{}?q r'#f g", "https://h/a%20b%22%3C%3E%60%7B%7D?q%20r%27#f%20g"},
        Case{"https://h/\xE9t\xC3\xA9", "https://h/%E9t%C3%A9"}, Case{"https://h?x", "https://h/?x"},
        Case{"https://h#x", "https://h/#x"},
        // Hosts: percent-decoded, forbidden code points refused, numbers read as IPv4.
        Case{"https://%64l.example.com/", "https://dl.example.com/"}, Case{"https://dl%2Fexample.com/", nullptr},
        Case{"https://dl example.com/", nullptr}, Case{"https://dl<example.com/", nullptr},
        Case{"https://dl%example.com/", nullptr}, Case{"https:///", nullptr}, Case{"https://:443/", nullptr},
        Case{"https://127.0.0.1/", "https://127.0.0.1/"}, Case{"https://0x7f.1/", "https://127.0.0.1/"},
        Case{"https://2130706433/", "https://127.0.0.1/"}, Case{"https://0177.0.0.01/", "https://127.0.0.1/"},
        Case{"https://1.2.3.4./", "https://1.2.3.4/"}, Case{"https://256.0.0.1/", nullptr},
        Case{"https://1.2.3.4.5/", nullptr}, Case{"https://09.1/", nullptr}, Case{"https://example.0x/", nullptr},
        Case{"https://0x/", "https://0.0.0.0/"}, Case{"https://a.b1/", "https://a.b1/"},
        Case{"https://[::1]:8443/", "https://[::1]:8443/"}, Case{"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
        Case{"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        Case{"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
        Case{"https://[1:2:3:4:5:6:7:8]/", "https://[1:2:3:4:5:6:7:8]/"}, Case{"https://[1::2::3]/", nullptr},
        Case{"https://[::1/", nullptr}, Case{"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
        Case{"https://[::1.2.3.256]/", nullptr},
        // International names need a mapping this reader does not have.
        Case{"https://d\xC3\xA9.example/", nullptr}, Case{"https://xn--d-bga.example/", nullptr},
        // Not absolute.
        Case{"/v1/component", nullptr}, Case{"//dl.example.com/x", nullptr}, Case{"dl.example.com/x", nullptr},
        Case{"", nullptr}, Case{"1https://h/", nullptr},
        // Other schemes are kept whole after the scheme.
        Case{"Mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        Case{"file:///etc/passwd", "file:///etc/passwd"}));

TEST(Url, PartsOfAParsedAddress) {
  auto url = parse_url("https://u:p@DL.example.com:8443/a/b?c=d#e");
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->special);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "dl.example.com");
  EXPECT_EQ(url->port, std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->path_and_query(), "/a/b?c=d");
  EXPECT_EQ(url->serialize(false), "https://u:p@dl.example.com:8443/a/b?c=d");

  auto other = parse_url("data:text/plain,x");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->special);
  EXPECT_TRUE(other->host.empty());
}

}  // namespace
}  // namespace zyr::http
