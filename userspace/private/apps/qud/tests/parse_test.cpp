// The TTC and FVC parsers and the outcome texts, as tables of files.
#include "qud.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds server files held in strings to qudParseServerFile and checks its return value, the parsed
// fields and the log lines. parse() wraps the text in a memory source, captures stderr for the
// length of the call and hands all three results back in one Parsed. The tables give each row a
// short name that is printed when an expectation fails. The last test parses nothing and checks
// the logged wording of the request outcomes.
struct Parsed {
  int ret;
  QudServerInfo info;
  std::string log;
};

Parsed parse(QudFileKind kind, const std::string &text, const char *model = "AZO-GW-16")
{
  // Several rows look for lines that are only wanted at debug level, so the level is set before
  // each parse.
  orvLog_setLevel(LOG_LEVEL_DEBUG);
  // Zeroed first, so a field the parser never reaches reads as an empty string instead of stack
  // garbage.
  Parsed p = {};
  // The source points into the caller's string, which must outlive the call; the 0 starts reading
  // at its first byte.
  QudMemSource src = {text.data(), text.size(), 0};
  // Capture has to begin before the parser runs and end right after it, or its log lines would be
  // missing from p.log.
  testing::internal::CaptureStderr();
  p.ret = qudParseServerFile(kind, model, qudMemLineReader, &src, &p.info);
  p.log = testing::internal::GetCapturedStderr();
  return p;
}

TEST(QudParse, TimeToCheckFiles)
{
  // Holds the three key lines without a section header, so that each row can put its own header or
  // leading lines in front. Used alone, it is the missing header case.
  const std::string good = "downloadHost=fw.lab\nfirmwarePath=/fw/AZO/\ntimetocheck=0\n";
  struct Case {
    const char *what;
    std::string text;
    int ret;
    const char *host, *path, *ttc;
    const char *log;  // a line the parse must log
  } cases[] = {
      {"plain", "[AZO-GW-16]\n" + good, 0, "fw.lab", "/fw/AZO/", "0", "TTC Parsing complete"},
      {"header in another case, text after it", "[azo-gw-16] updated\n" + good, 0, "fw.lab", "/fw/AZO/", "0",
       "Found model section in TTC file"},
      {"lines before the header are logged", "# comment\n[AZO-GW-16]\n" + good, 0, "fw.lab", "/fw/AZO/", "0",
       "line = # comment"},
      {"another model's section first",
       "[OTHER-16]\ndownloadHost=evil\nfirmwarePath=/x/\ntimetocheck=9\n[AZO-GW-16]\n" + good, 0, "fw.lab", "/fw/AZO/",
       "0", "TTC Hostname: fw.lab"},
      {"CR LF stripped", "[AZO-GW-16]\r\ndownloadHost=fw.lab\r\nfirmwarePath=/fw/AZO/\r\ntimetocheck=60\r\n", 0,
       "fw.lab", "/fw/AZO/", "60", "Time to check: 60"},
      {"no newline at the end", "[AZO-GW-16]\ndownloadHost=fw.lab\nfirmwarePath=/fw/AZO/\ntimetocheck=5", 0, "fw.lab",
       "/fw/AZO/", "5", "TTC Parsing complete"},
      {"first occurrence wins",
       "[AZO-GW-16]\ndownloadHost=first\ndownloadHost=second\nfirmwarePath=/p/\ntimetocheck=1\n", 0, "first", "/p/",
       "1", "TTC Hostname: first"},
      {"value after the first =", "[AZO-GW-16]\ndownloadHost=a=b\nfirmwarePath=/p?x=1/\ntimetocheck=1\n", 0, "a=b",
       "/p?x=1/", "1", "TTC Path: /p?x=1/"},
      {"other lines ignored", "[AZO-GW-16]\n\nfoo=bar\n" + good, 0, "fw.lab", "/fw/AZO/", "0", "TTC Parsing complete"},
      {"key in the wrong case is not a key", "[AZO-GW-16]\nDownloadHost=x\nfirmwarePath=/p/\ntimetocheck=1\n", -1, "",
       "/p/", "1", "Unexpected EOF while reading TTC file"},
      {"a key line without = is ignored", "[AZO-GW-16]\ndownloadHost\n" + good, 0, "fw.lab", "/fw/AZO/", "0",
       "TTC Parsing complete"},
      {"time to check truncated to 7 characters",
       "[AZO-GW-16]\ndownloadHost=h\nfirmwarePath=/p/\ntimetocheck=123456789\n", 0, "h", "/p/", "1234567",
       "Time to check: 1234567"},
      {"empty value", "[AZO-GW-16]\ndownloadHost=\nfirmwarePath=/p/\ntimetocheck=0\n", 0, "", "/p/", "0",
       "TTC Parsing complete"},
      {"missing header", good, -1, "", "", "", "Could not find model section in TTC file!"},
      {"header of a longer model name", "[AZO-GW-160]\n" + good, -1, "", "", "",
       "Could not find model section in TTC file!"},
      {"empty file", "", -1, "", "", "", "Could not find model section in TTC file!"},
      {"end of file before every key", "[AZO-GW-16]\ndownloadHost=fw.lab\n", -1, "fw.lab", "", "",
       "Unexpected EOF while reading TTC file"},
      {"a new section first", "[AZO-GW-16]\ndownloadHost=fw.lab\n[NEXT]\nfirmwarePath=/p/\ntimetocheck=0\n", -1,
       "fw.lab", "", "", "Unexpected end of section while reading TTC file"},
      {"control character in a value", "[AZO-GW-16]\ndownloadHost=fw\x1b[2Jlab\nfirmwarePath=/p/\ntimetocheck=0\n", -1,
       "", "", "", "control characters"},
  };
  // Each row gets a fresh Parsed, so values from one file can't leak into the next.
  for (const Case &c : cases) {
    Parsed p = parse(QUD_FILE_TTC, c.text);
    EXPECT_EQ(p.ret, c.ret) << c.what << "\n" << p.log;
    // Field values are compared only after a successful parse. A row expecting -1 is decided by
    // its return value and its log line.
    if (c.ret == 0) {
      EXPECT_STREQ(p.info.downloadHost, c.host) << c.what;
      EXPECT_STREQ(p.info.firmwarePath, c.path) << c.what;
      EXPECT_STREQ(p.info.timetocheck, c.ttc) << c.what;
    }
    EXPECT_NE(p.log.find(c.log), std::string::npos) << c.what << ": no \"" << c.log << "\" in\n" << p.log;
  }
}

TEST(QudParse, VersionControlFiles)
{
  // The size has nine digits on purpose: 123456789 must come back, and be logged, as 1234567, the
  // same seven character limit as the time to check.
  const std::string keys = "downloadHost=dl.lab:8080\nfirmwarePath=/images/\nfirmwareImage=AZO-GW-16_2.0.0.img\n"
                           "firmwareSize=123456789\nstatusHost=status.lab\nstatusPath=/report\n";
  // The header differs from the model only in letter case, which must still match.
  Parsed p = parse(QUD_FILE_FVC, "[Azo-Gw-16]\n" + keys);
  ASSERT_EQ(p.ret, 0) << p.log;
  EXPECT_STREQ(p.info.downloadHost, "dl.lab:8080");
  EXPECT_STREQ(p.info.firmwarePath, "/images/");
  EXPECT_STREQ(p.info.image, "AZO-GW-16_2.0.0.img");
  EXPECT_STREQ(p.info.image_size, "1234567");
  EXPECT_STREQ(p.info.statusHost, "status.lab");
  EXPECT_STREQ(p.info.statusPath, "/report");
  for (const char *line : {"Found model section in FVC file", "FVC Hostname: dl.lab:8080", "FVC Path: /images/",
                           "Image: AZO-GW-16_2.0.0.img", "Image size: 1234567", "Status host: status.lab",
                           "Status path: /report", "FVC Parsing complete"})
    EXPECT_NE(p.log.find(line), std::string::npos) << line << "\n" << p.log;
  // The FVC does not log the lines before its header.
  p = parse(QUD_FILE_FVC, "junk\n[AZO-GW-16]\n" + keys);
  // The TTC parser does log such lines, as the "# comment" row above expects, so the two file
  // kinds must stay different here.
  EXPECT_EQ(p.log.find("line = "), std::string::npos);

  // Failing files only. Cutting keys at "statusPath" drops the last line and leaves five of the
  // six keys, so the parser reaches the end of the file still waiting for one.
  struct Case {
    const char *what;
    std::string text;
    const char *log;
  } bad[] = {
      {"missing header", keys, "Could not find model section in FVC file!"},
      {"one key short", "[AZO-GW-16]\n" + keys.substr(0, keys.find("statusPath")),
       "Unexpected EOF while reading FVC file"},
      {"a new section first", "[AZO-GW-16]\ndownloadHost=h\n[x]\n" + keys,
       "Unexpected end of section while reading FVC file"},
  };
  for (const Case &c : bad) {
    p = parse(QUD_FILE_FVC, c.text);
    EXPECT_EQ(p.ret, -1) << c.what;
    EXPECT_NE(p.log.find(c.log), std::string::npos) << c.what << "\n" << p.log;
  }
}

// Lines are read as up to 255 characters: a longer line goes on as a line of its own, and
// a long value fills its buffer without running past it.
TEST(QudParse, LongLines)
{
  // With its key the line is 14 + 400 = 414 characters. The first read takes 255 of them, the key
  // and 241 n's; the other 159 n's arrive as a separate line that holds no key and is ignored.
  std::string longName(400, 'n');
  Parsed p = parse(QUD_FILE_FVC,
                   "[AZO-GW-16]\nfirmwareImage=" + longName +
                       "\ndownloadHost=h\nfirmwarePath=/p/\nfirmwareSize=1\nstatusHost=s\nstatusPath=/r\n");
  // Success also shows that the keys after the split line are still found.
  ASSERT_EQ(p.ret, 0) << p.log;
  EXPECT_EQ(std::string(p.info.image), std::string(255 - strlen("firmwareImage="), 'n'));
  // A header longer than a line never matches.
  std::string model(300, 'm');
  // The header is 302 characters, so the first read ends after "[" and 254 m's and the second
  // holds 46 m's and "]". Neither piece is the whole header, even though the file names exactly
  // the model asked for.
  p = parse(QUD_FILE_TTC, "[" + model + "]\ndownloadHost=h\nfirmwarePath=/p/\ntimetocheck=0\n", model.c_str());
  EXPECT_EQ(p.ret, -1);
}

TEST(QudParse, OutcomeTexts)
{
  // The outcome texts must show up at notice level, without debug logging turned on.
  orvLog_setLevel(LOG_LEVEL_NOTICE);
  const char *want[] = {
      "getTTC() returned QUD_SERVER_REQUEST_OK(0): All is well, retrieved a valid TTC or FVC",
      "getTTC() returned QUD_SERVER_REQUEST_COMMAND_FAILED(1): The wget command failed before we even got to the "
      "server",
      "getTTC() returned QUD_SERVER_REQUEST_NO_RESPONSE(2): The QUD server did not respond",
      "getTTC() returned QUD_SERVER_REQUEST_NO_CONTENT(3): The server responded with HTTP response 200 - OK but sent "
      "no content",
      "getTTC() returned QUD_SERVER_REQUEST_CONTENT_ERROR(4): The content sent by the server was not correctly "
      "formatted",
  };
  // The index doubles as the outcome code, so want must stay in numeric order and the bound must
  // grow with it.
  for (int i = 0; i < 5; i++) {
    testing::internal::CaptureStderr();
    pp_qud_server_response("getTTC()", i);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(want[i]), std::string::npos) << log;
  }
}

}  // namespace
