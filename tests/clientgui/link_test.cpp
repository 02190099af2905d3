/*
 * Tests the import of connection links. ParseImport is fed URL links, client command lines, JSON
 * configs and paths of files holding them. Each accepted result must equal an expected Link and
 * must come back unchanged from its own URL(). Parameterised tables cover the accepted shapes and
 * the exact error messages, and no message may echo the token. Further tests check checkListen
 * against a table of addresses, pin the canonical URL form and the JSON key order of a Link and
 * its view(), and show which paths readImportFile agrees to read as files.
 */
#include "clientgui/link.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

using vc::gui::Link;
using vc::gui::ParseImport;

namespace {

// The server URL percent-escaped so it fits in one query value; decoded, it is the server address
// that want() expects.
const std::string kSig = "s=https%3A%2F%2Fsig.example.com";
// A minimal accepted link with only the four required keys. It has no l, m or c, so the parser's
// defaults supply the listen address, mode and count that want() returns by default.
const std::string kBase = "varnelcore://connect?i=c1&p=h1&" + kSig + "&t=tok";

Link want(std::string listen = "127.0.0.1:27777", std::string mode = "proxy", int64_t count = 8) {
  return Link{"c1", "h1", "https://sig.example.com", std::move(listen), std::move(mode), "tok", count};
}

// One accepted input. The name becomes the gtest parameter name, so it must be unique and made
// only of identifier characters.
struct OkCase {
  std::string name;
  std::string text;
  Link want;
};

class ParseImportOk : public ::testing::TestWithParam<OkCase> {};

// Checks the parse against the expected Link, then feeds link.URL() back through ParseImport. The
// second step catches a URL() that drops or mis-escapes a field the parser accepted.
TEST_P(ParseImportOk, Parses) {
  auto [link, err] = ParseImport(GetParam().text);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(link, GetParam().want);
  // Every accepted link survives its own canonical URL.
  auto [back, err2] = ParseImport(link.URL());
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(back, link);
}

// Applies a lambda to a copy of the Link, so a case only states the field it changes, as
// plus_is_space_and_escapes does with Token.
Link with(Link l, auto change) {
  change(l);
  return l;
}

// The cases pin down parser rules. A count of 0 or below falls back to 8, while 65 or 1000 is
// clamped to 64. An empty value lets a later alias such as client stand in for i. The first of two
// equal keys wins, and key names are case-sensitive. In commands, a non-numeric count such as
// -connections=x is ignored rather than rejected. -t counts as the listen address only after -m
// host, so host_command_target_before_mode keeps the default listen address.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseImportOk,
    ::testing::Values(
        OkCase{"plain", kBase, want()},
        OkCase{"surrounding_space", "  \r\n\t" + kBase + " \n\n", want()},
        OkCase{"surrounding_nbsp", "\xc2\xa0" + kBase + "\xe2\x80\x83", want()},
        OkCase{"capital_scheme_and_host", "VarnelCore://CONNECT?i=c1&p=h1&" + kSig + "&t=tok", want()},
        OkCase{"older_scheme", "TOLVAR://connect?i=c1&p=h1&" + kSig + "&t=tok", want()},
        OkCase{"long_keys", "varnelcore://connect?client_id=c1&peer_id=h1&server=https://sig.example.com&token=tok",
               want()},
        OkCase{"empty_value_falls_through", "varnelcore://connect?i=&client=c1&p=h1&" + kSig + "&t=tok", want()},
        OkCase{"first_value_of_a_key_counts", "varnelcore://connect?i=c1&i=zz&p=h1&" + kSig + "&t=tok", want()},
        OkCase{"capital_key_is_another_key", "varnelcore://connect?I=zz&i=c1&p=h1&" + kSig + "&t=tok", want()},
        OkCase{"trailing_slashes", "varnelcore://connect?i=c1&p=h1&s=https://sig.example.com///&t=tok", want()},
        OkCase{"plus_is_space_and_escapes",
               "varnelcore://connect?i=c1&p=h1&" + kSig + "&t=a+b%2Bc",
               with(want(), [](Link& l) { l.Token = "a b+c"; })},
        OkCase{"values_trimmed", "varnelcore://connect?i=+c1+&p=%20h1&" + kSig + "&t=tok+", want()},
        OkCase{"count_zero", kBase + "&c=0", want()},
        OkCase{"count_negative", kBase + "&c=-5", want()},
        OkCase{"count_high", kBase + "&connections=1000", want("127.0.0.1:27777", "proxy", 64)},
        OkCase{"count_65", kBase + "&c=65", want("127.0.0.1:27777", "proxy", 64)},
        OkCase{"count_signed", kBase + "&count=%2B3", want("127.0.0.1:27777", "proxy", 3)},
        OkCase{"mode_capitals", kBase + "&m=LOCAL", want("127.0.0.1:27777", "local")},
        OkCase{"listen_v6", kBase + "&l=%5B::1%5D:27777", want("[::1]:27777")},
        OkCase{"listen_127_range", kBase + "&listen=127.1.2.3:9000", want("127.1.2.3:9000")},
        OkCase{"listen_localhost_capitals", kBase + "&l=LOCALHOST:9000", want("LOCALHOST:9000")},
        OkCase{"listen_v4_mapped", kBase + "&l=%5B::ffff:127.0.0.1%5D:80", want("[::ffff:127.0.0.1]:80")},
        OkCase{"client_command",
               "tolvar-client -m client -i c1 -p h1 -s https://sig.example.com/ -token tok -l 127.0.0.1:1080 -c 4",
               want("127.0.0.1:1080", "proxy", 4)},
        OkCase{"client_command_equals_and_quotes",
               "\"C:\\bin\\tolvar-client.exe\" --client-id=c1 '-peer' \"h1\" -sig=https://sig.example.com "
               "--token 'tok' -connections=x",
               want()},
        OkCase{"host_command", "tolvar-client -m host -t 127.0.0.1:3389 -i c1 -p h1 -s https://sig.example.com -token tok",
               want("127.0.0.1:3389", "local")},
        OkCase{"host_command_target_before_mode",
               "tolvar-client -t 127.0.0.1:3389 -m HOST -i c1 -p h1 -s https://sig.example.com -token tok",
               want("127.0.0.1:27777", "local")},
        OkCase{"command_without_program_name",
               "-m client -i c1 -p h1 -s https://sig.example.com -token tok -unknown=1 -l",
               want()}),
    [](const auto& info) { return info.param.name; });

// The expected message is compared exactly unless it ends in "*". In that case only the part
// before it must be a prefix, for errors that append the underlying parser's own detail.
struct ErrCase {
  std::string name;
  std::string text;
  std::string message;  // exact, or a prefix when it ends in "*"
};

class ParseImportErr : public ::testing::TestWithParam<ErrCase> {};

// Besides the message, every failure is searched for SECRET, which the cases place in the token or
// elsewhere in their input. A message that quotes that input therefore fails the test.
TEST_P(ParseImportErr, Fails) {
  auto [link, err] = ParseImport(GetParam().text);
  ASSERT_TRUE(err);
  std::string msg = GetParam().message;
  if (!msg.empty() && msg.back() == '*') {
    msg.pop_back();
    EXPECT_TRUE(err.message().starts_with(msg)) << err.message();
  } else {
    EXPECT_EQ(err.message(), msg);
  }
  EXPECT_EQ(err.message().find("SECRET"), std::string::npos) << "an error message shows the token";
}

// A missing token, an angle-bracketed placeholder token, a -t flag in a client command (there -t
// is not the token flag) and a first JSON client entry without a token all give this message.
const std::string kNoToken =
    "the link has no token: create the client's token in the panel (the token and its link are shown once) "
    "and paste that link";
// Expected for every control-character token case below, whether the token comes from a link or
// from a command line.
const std::string kTokenControl =
    "the link's token holds a control character (a line break or similar): copy the link from the panel again";
// Suffix shared by the loopback failures; the message puts the quoted address in front of it.
const std::string kNotLoopback =
    "is not a loopback address: the proxy must not be reachable from the network";
// Like kBase but with the token SECRET. Cases that append a bad c, m or l value thereby also show
// that their message leaves the token out.
const std::string kURL = "varnelcore://connect?i=c1&p=h1&" + kSig + "&t=SECRET";

INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseImportErr,
    ::testing::Values(
        ErrCase{"empty", "", "nothing to import: paste the connection link from the panel"},
        ErrCase{"white_space", " \r\n\t ", "nothing to import: paste the connection link from the panel"},
        ErrCase{"not_a_link", "hello SECRET",
                "this is not a Varnel Core connection link, client command or config file"},
        ErrCase{"other_scheme", "https://connect?t=SECRET",
                "this is not a Varnel Core connection link, client command or config file"},
        ErrCase{"malformed", "varnelcore://connect?i=c1 c2&t=SECRET", "this connection link is malformed: *"},
        ErrCase{"bad_escape", "varnelcore://connect?i=%zz&t=SECRET", "this connection link is malformed: *"},
        ErrCase{"count_not_a_number", kURL + "&c=eight", "the connection count \"eight\" is not a number"},
        ErrCase{"count_overflow", kURL + "&c=99999999999999999999",
                "the connection count \"99999999999999999999\" is not a number"},
        ErrCase{"mode_client", kURL + "&m=client",
                "the link asks for unknown mode \"client\" (want \"proxy\" or \"local\")"},
        ErrCase{"mode_trimmed_lowered", kURL + "&mode=+HoSt+",
                "the link asks for unknown mode \"host\" (want \"proxy\" or \"local\")"},
        ErrCase{"no_client_id", "varnelcore://connect?i=&p=h1&t=SECRET", "the link has no client id (i)"},
        ErrCase{"no_host_id", "varnelcore://connect?i=c1&t=SECRET",
                "the link has no host id (p): assign a host to this client in the panel"},
        ErrCase{"no_server", "varnelcore://connect?i=c1&p=h1&t=SECRET",
                "the server address \"\" is not an http(s) URL"},
        ErrCase{"server_scheme", "varnelcore://connect?i=c1&p=h1&s=ftp://x&t=SECRET",
                "the server address \"ftp://x\" is not an http(s) URL"},
        ErrCase{"server_no_host", "varnelcore://connect?i=c1&p=h1&s=https:///x&t=SECRET",
                "the server address \"https:///x\" is not an http(s) URL"},
        ErrCase{"listen_any", kURL + "&l=0.0.0.0:27777", "the local proxy address \"0.0.0.0:27777\" " + kNotLoopback},
        ErrCase{"no_token", "varnelcore://connect?i=c1&p=h1&" + kSig, kNoToken},
        ErrCase{"placeholder_token", "varnelcore://connect?i=c1&p=h1&" + kSig + "&t=%3CSECRET%3E", kNoToken},
        // A token goes into the Authorization header: a line break would start a header of its own.
        ErrCase{"token_crlf", "varnelcore://connect?i=c1&p=h1&" + kSig + "&t=SECRET%0D%0AX-Evil:%201", kTokenControl},
        ErrCase{"token_lf", "varnelcore://connect?i=c1&p=h1&" + kSig + "&t=SECRET%0AX", kTokenControl},
        ErrCase{"token_nul", "varnelcore://connect?i=c1&p=h1&" + kSig + "&t=SECRET%00", kTokenControl},
        ErrCase{"token_del", "varnelcore://connect?i=c1&p=h1&" + kSig + "&t=SEC%7FRET", kTokenControl},
        ErrCase{"token_nel", "varnelcore://connect?i=c1&p=h1&" + kSig + "&t=SECRET%C2%85X", kTokenControl},
        ErrCase{"command_token_control",
                "tolvar-client -m client -i c1 -p h1 -s https://sig.example.com -token=SECRET\x01X", kTokenControl},
        ErrCase{"command_without_client_flags", "tolvar-client -m client -l 127.0.0.1:1080 -t SECRET",
                "this command line has no client flags (-i, -p, -s, -token)"},
        ErrCase{"command_flag_eats_client_id",
                "tolvar-client -m client -x -i c1 -p h1 -s https://sig.example.com -token SECRET",
                "the link has no client id (i)"},
        ErrCase{"command_t_is_not_the_token",
                "tolvar-client -m client -i c1 -p h1 -s https://sig.example.com -t SECRET", kNoToken},
        ErrCase{"json_broken", "[{\"client_id\": \"SECRET", "this config is not valid JSON: *"},
        ErrCase{"json_wrong_type", "{\"client_id\": 5}", "this config is not valid JSON: *"},
        ErrCase{"json_first_entry_wins",
                R"([{"client_id":"c1","peer_id":"h1","sig_url":"https://s","mode":"client",)"
                R"("listen_tcp_addr":"127.0.0.1:1080"},{"client_id":"c2","peer_id":"h2","sig_url":"https://s",)"
                R"("mode":"host","target_tcp_addr":"10.0.0.1:80"}])",
                kNoToken},
        ErrCase{"json_host_entry",
                R"([null,{"client_id":"c1","peer_id":"h1","sig_url":"https://s","mode":"host",)"
                R"("offer_sender":"client","listen_tcp_addr":"127.0.0.1:1","target_tcp_addr":"10.0.0.1:80"}])",
                "the local proxy address \"10.0.0.1:80\" " + kNotLoopback},
        ErrCase{"json_later_entries_never_tried",
                R"([{"client_id":"c1","peer_id":"h1","sig_url":"https://s","listen_tcp_addr":"0.0.0.0:1"},)"
                R"({"client_id":"c1","peer_id":"h1","sig_url":"https://s"}])",
                "the local proxy address \"0.0.0.0:1\" " + kNotLoopback},
        ErrCase{"json_no_client_entry", R"([{"mode":"Client"},{"mode":"agent"}])", "this config has no client entry"},
        ErrCase{"json_empty_list", "[]", "this config has no client entry"}),
    [](const auto& info) { return info.param.name; });

// An empty message means checkListen must succeed; comparing against "" relies on a successful
// Error having an empty message.
struct ListenCase {
  std::string address;
  std::string message;  // empty: passes
};

TEST(CheckListen, Table) {
  const std::string notLoopback = " " + kNotLoopback;
  const ListenCase cases[] = {
      {"127.0.0.1:27777", ""},
      {"127.255.255.254:1", ""},
      {"[::1]:65535", ""},
      {"localhost:80", ""},
      {"LocalHost:80", ""},
      {"0.0.0.0:27777", "the local proxy address \"0.0.0.0:27777\"" + notLoopback},
      {"192.168.1.10:80", "the local proxy address \"192.168.1.10:80\"" + notLoopback},
      {"example.com:80", "the local proxy address \"example.com:80\"" + notLoopback},
      {"[::]:80", "the local proxy address \"[::]:80\"" + notLoopback},
      {"[fe80::1%lo]:80", "the local proxy address \"[fe80::1%lo]:80\"" + notLoopback},
      {"127.000.0.1:80", "the local proxy address \"127.000.0.1:80\"" + notLoopback},
      {"127.0.0.1", "the local proxy address \"127.0.0.1\" is not host:port"},
      {"::1:80", "the local proxy address \"::1:80\" is not host:port"},
      {"[::1]", "the local proxy address \"[::1]\" is not host:port"},
      {"[::1]x:80", "the local proxy address \"[::1]x:80\" is not host:port"},
      {"a]:80", "the local proxy address \"a]:80\" is not host:port"},
      {"127.0.0.1:", "the local proxy address \"127.0.0.1:\" has no port"},
      {"127.0.0.1:0", "the local proxy port \"0\" is not a valid port"},
      {"127.0.0.1:65536", "the local proxy port \"65536\" is not a valid port"},
      {"127.0.0.1:+80", "the local proxy port \"+80\" is not a valid port"},
      {"127.0.0.1:http", "the local proxy port \"http\" is not a valid port"},
      {":9000", "the local proxy address \":9000\" needs a loopback host such as 127.0.0.1"},
      {"[]:9000", "the local proxy address \"[]:9000\" needs a loopback host such as 127.0.0.1"},
  };
  // Every row runs even after a failure, and the address is streamed so a failure names its row.
  for (const auto& c : cases) {
    vc::Error err = vc::gui::checkListen(c.address);
    EXPECT_EQ(err.message(), c.message) << c.address;
  }
}

// Canonical key order is i, p, s, l, c, t, with m after them and omitted for proxy. Values are
// form-escaped: a space becomes +, while + itself, / and : are percent-escaped, ~ stays as is, and
// é goes out as its two UTF-8 bytes %C3%A9.
TEST(LinkURL, CanonicalForm) {
  Link l{"c1", "h1", "https://sig.example.com", "127.0.0.1:27777", "proxy", "to k/+~é", 8};
  EXPECT_EQ(l.URL(),
            "varnelcore://connect?i=c1&p=h1&s=https%3A%2F%2Fsig.example.com&l=127.0.0.1%3A27777&c=8"
            "&t=to+k%2F%2B~%C3%A9");
  l.Mode = "local";
  EXPECT_TRUE(l.URL().ends_with("&m=local"));
  // Empty fields and a count of zero are left out.
  EXPECT_EQ(Link{}.URL(), "varnelcore://connect?");
  // URL() writes fields as they stand. Empty ones and a zero count are skipped, and a mode of
  // LOCAL gives no m key at all, unlike the lowercase local above.
  EXPECT_EQ((Link{"a", "", "", "", "LOCAL", "", 0}).URL(), "varnelcore://connect?i=a");
}

// Values full of URL syntax, percent signs and non-ASCII bytes must survive URL() and ParseImport.
// normalize runs first because ParseImport returns the normalised form, so the raw Link could
// differ from what comes back.
TEST(LinkURL, RoundTripOfOddValues) {
  const Link links[] = {
      {"c 1&p=x", "h+1%20", "http://sig.example.com:8080/base?x=1&y=2#f", "[::1]:1", "local", "t=&?#/ é~%00", 1},
      {"ümlaut", "h", "HTTPS://SIG", "localhost:65535", "proxy", "tok\xc2\xa0x", 64},
  };
  for (const auto& l : links) {
    Link n = l;
    ASSERT_FALSE(n.normalize()) << l.URL();
    auto [back, err] = ParseImport(n.URL());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(back, n);
  }
}

// Keys follow field order, with listen before mode. An empty Mode is left out of a Link's JSON,
// while view() keeps an empty mode and omits the token. from_json reads the full form back into an
// equal Link.
TEST(LinkJSON, KeysInFieldOrder) {
  Link l{"c1", "h1", "https://s", "127.0.0.1:1", "", "tok", 3};
  EXPECT_EQ(nlohmann::ordered_json(l).dump(),
            R"({"client_id":"c1","host_id":"h1","sig_url":"https://s","listen":"127.0.0.1:1","token":"tok","count":3})");
  l.Mode = "proxy";
  EXPECT_EQ(nlohmann::ordered_json(l).dump(),
            R"({"client_id":"c1","host_id":"h1","sig_url":"https://s","listen":"127.0.0.1:1","mode":"proxy",)"
            R"("token":"tok","count":3})");
  Link v = l;
  v.Mode = "";
  EXPECT_EQ(nlohmann::ordered_json(v.view()).dump(),
            R"({"client_id":"c1","host_id":"h1","sig_url":"https://s","listen":"127.0.0.1:1","mode":"","count":3})");
  Link back;
  from_json(nlohmann::json(l), back);
  EXPECT_EQ(back, l);
}

// Each test gets a fresh mkdtemp directory, which TearDown removes with its contents. write()
// stores content byte for byte and returns the path to hand to ParseImport.
class ImportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vc-link-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& content) {
    std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path dir;
};

// Input that names an existing file is read as that file's content. White space around the pasted
// path and around the file's text is stripped.
TEST_F(ImportFile, FileHoldingALink) {
  std::string p = write("office.varnel", "\n  " + kBase + "\r\n");
  auto [link, err] = ParseImport("  " + p + "\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(link, want());
}

TEST_F(ImportFile, FileHoldingACommand) {
  std::string p = write("cmd.txt", "tolvar-client -m client -i c1 -p h1 -s https://sig.example.com -token tok\n");
  auto [link, err] = ParseImport(p);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(link, want());
}

TEST_F(ImportFile, SizeLimitIsOneMiB) {
  // Exactly 1 MiB is read; one byte more and the path is parsed as text.
  std::string content = kBase;
  // Pads kBase with newlines to exactly 1 << 20 bytes; trimming of trailing white space then
  // leaves the bare link.
  content.resize(1 << 20, '\n');
  auto [link, err] = ParseImport(write("exact.varnel", content));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(link, want());

  // Now 1,048,577 bytes: the file is not read, so the path string itself is parsed as text and
  // rejected.
  content.push_back('\n');
  auto [link2, err2] = ParseImport(write("large.varnel", content));
  EXPECT_EQ(err2.message(), "this is not a Varnel Core connection link, client command or config file");
}

// Only regular files are read; a directory path falls through to text parsing and fails there.
TEST_F(ImportFile, DirectoryAndFifoAreText) {
  std::filesystem::create_directory(dir / "varnel.d");
  auto [l1, e1] = ParseImport((dir / "varnel.d").string());
  EXPECT_EQ(e1.message(), "this is not a Varnel Core connection link, client command or config file");
  // A FIFO that nobody writes to must not block the import.
  std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The path is rejected as text, which shows the FIFO was never read as a file.
  auto [l2, e2] = ParseImport(fifo);
  EXPECT_EQ(e2.message(), "this is not a Varnel Core connection link, client command or config file");
}

// readImportFile uses the path exactly as given. A trailing newline or an embedded NUL makes it
// miss, and so do a missing file and a 5000-character name.
TEST_F(ImportFile, PathLimits) {
  std::string p = write("ok.varnel", kBase);
  EXPECT_TRUE(vc::gui::readImportFile(p).has_value());
  EXPECT_FALSE(vc::gui::readImportFile(p + "\n").has_value());
  EXPECT_FALSE(vc::gui::readImportFile(std::string(p) + std::string("\0x", 2)).has_value());
  EXPECT_FALSE(vc::gui::readImportFile((dir / "missing").string()).has_value());
  EXPECT_FALSE(vc::gui::readImportFile(std::string(5000, 'a')).has_value());
}

}  // namespace
