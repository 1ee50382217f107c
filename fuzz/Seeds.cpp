// Writes the seed corpora of the fuzz targets from the shipped data: one
// folder per target below the output folder. The menu-tables seeds are the
// memory images of the shipped menu descriptions.
//   tarvio_fuzz_seeds SOURCE_DATA_DIR BUILD_DATA_DIR OUTPUT_DIR
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "MenuTablesInput.h"
#include "access/AccessRecord.h"
#include "link/RtcData.h"
#include "script/UserLibrary.h"
#include "script/Packages.h"
#include "sim/MenuImage.h"

namespace fs = std::filesystem;
using namespace tarvio;

namespace {

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int gWritten = 0;

// A replies seed from a simulator profile: the flag byte (standard
// framing), then length-prefixed replies in the order a connection asks:
// the identification, the "1Z" selection and text, and the profile's
// parameter answers.
std::string RepliesSeed(const std::string& profile) {
  std::string out(1, '\0');
  auto reply = [&](const std::string& r) {
    if (r.size() > 255) return;
    out += static_cast<char>(r.size());
    out += r;
  };
  std::string line;
  std::vector<std::string> params;
  for (size_t pos = 0; pos < profile.size();) {
    const size_t end = std::min(profile.find('\n', pos), profile.size());
    line = profile.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "identification") {
      std::string id = value.substr(0, 26);
      id.resize(26, ' ');
      reply(">" + id + "\r");
      reply("!1Z\r");
      reply("> 35200\r");
    } else if (key.rfind("param ", 0) == 0) {
      params.push_back(">" + value + "\r");
    }
  }
  for (const auto& p : params) reply(p);
  return out;
}

// A target's folder is emptied before its first seed, so a seed dropped
// here does not linger from an earlier run.
void Write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  static std::set<fs::path> cleared;
  if (cleared.insert(dir).second) fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
  ++gWritten;
}

std::vector<fs::path> Files(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> found;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == extension) found.push_back(e.path());
  return found;
}

// The memory image of a description as the target's input: the parameter
// answers, the "1Z" reply and every run of non-zero bytes (short gaps of
// zeros kept inside a run).
std::string MenuTablesSeed(const sim::TMenuDecl& decl) {
  const sim::TMenuImage image(decl);
  fuzz::TMenuTablesInput in;
  in.Params = image.Params;
  in.BasicConfig = decl.BasicConfig.substr(0, 255);
  for (int t = 0; t < 4; ++t) {
    const auto& m = image.Memory[static_cast<size_t>(t)];
    size_t at = 0;
    while (at < m.size()) {
      if (!m[at]) {
        ++at;
        continue;
      }
      size_t end = at, zeros = 0;
      while (end < m.size() && zeros < 16 && end - at < 0xFFFF) {
        zeros = m[end] ? 0 : zeros + 1;
        ++end;
      }
      fuzz::TMemoryChunk c;
      c.Type = t;
      c.Address = static_cast<uint16_t>(at);
      c.Bytes.assign(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(end - zeros));
      in.Chunks.push_back(std::move(c));
      at = end;
    }
  }
  return fuzz::FormatMenuTablesInput(in);
}

// A recording seed written byte by byte from the format: a header block
// (session, identity and value name), then data blocks of 16-byte slots
// (time, value, status, state, status2, reserved), runs marked 0x40/0x80.
std::string RecordingSeed(int samples, int runs, size_t tail) {
  auto put = [](std::string& b, size_t at, const void* p, size_t n) { std::memcpy(b.data() + at, p, n); };
  std::string out;
  double t = 46000.0;
  for (int run = 0; run < runs; ++run) {
    std::string header(1024, '\0');
    const int32_t version = 2;
    put(header, 8, &t, 8);
    put(header, 16, &version, 4);
    const std::string names = std::string("\x04TEST\x04QX-1\x02" "1X");
    put(header, 20, names.data(), names.size());
    out += header;
    std::string block(1024, '\0');
    for (int i = 0; i < samples; ++i) {
      const int slot = i % 64;
      const float v = static_cast<float>(i % 17) * 1.5f;
      const uint8_t st[4] = {0, static_cast<uint8_t>(1 | (i == 0 ? 0x40 : 0) | (i == samples - 1 ? 0x80 : 0)), 0, 0};
      put(block, static_cast<size_t>(slot) * 16, &t, 8);
      put(block, static_cast<size_t>(slot) * 16 + 8, &v, 4);
      put(block, static_cast<size_t>(slot) * 16 + 12, st, 4);
      t += 1.0 / 86400;
      if (slot == 63 || i == samples - 1) {
        out += block;
        block.assign(1024, '\0');
      }
    }
    t += 0.25;
  }
  return out + std::string(tail, '\x5a');
}

const char* const kExpressions[] = {
    "1 + 2 * 3",
    "A * 2 - B / 4",
    "TOSTRING(7 / 2, \" \", HEXTOINT(\"FF\"))",
    "MIDSTR(\"abcdef\", 2, 3) + LEFTSTR(\"xyz\", 1)",
    "SIN(A) + SQRT(16) + POWER(2, 10)",
    "(A > 1) AND NOT (B < 0) OR C = 2",
    "INTTOHEX(255, 4)",
    "LENGTH(\"a\" + \"b\") * -1.5e3",
};

const char* const kScripts[] = {
    "Var (x)\nBody(\n  x = 0\n  While x < 10 Do x = x + 1\n  result = x\n)\n",
    "Var (a)\nBody(\n  a = CREATEARRAY(0, 3, 0)\n  a[1] = \"one\"\n  result = a[1] + MIDSTR(\"abc\", 2)\n)\n",
    "Function Fib(n) (\n  If n < 2 Then result = n Else result = Fib(n - 1) + Fib(n - 2)\n)\nBody(result = Fib(10))\n",
    "Const (K = 5)\nBody(\n  Case K Of (\n    5, 6: result = \"five\"\n    Else: result = 0\n  )\n)\n",
};

const char* const kSettings[] = {
    "# settings\nFlags = int:0\nLanguage = str:\"ENG\"\nCommunicationFlags = int:7\n"
    "MsrColors = bin:808080 00C0C0C0 00B0B0B0 00\n[Internet]\nSmtpPort = int:25\nSmtpServer = str:\"mail\"\n",
    "CheckConnectionPeriod = int:5000\nMaxTurboRate = int:115200\nName = str:\"tab\\tquote\\\"\"\n",
};

// Firmware: a small image with second-phase annotations after its end
// record, and an EEPROM backup.
const char* const kHexFiles[] = {
    ":10000000000102030405060708090A0B0C0D0E0F78\r\n:0400800011223344D2\r\n:00000001FF\r\n"
    "E_IndexTexty:\r\n db 1 //0x41424344\r\nDATA_S: //0x31323334\r\nPublic E_IndexTexty: //0x5A5A\r\n",
    ":02FFFE00AABB9C\n:00000001FF\n",
};
const char* const kBackupFiles[] = {
    "[Header]\r\nSWID=QX 2 PROCESS  V2.10\r\nSWID2=AB12CD\r\nNumber=650200210\r\n[Data]\r\n"
    ":0000@CALIB\r\n01AB\r\n:0002@MENU\r\n00FF10\r\n:07E0@LT\r\n7F\r\n[Flash]\r\n:0800@CALIB\r\nCAFE\r\n",
};

// Linearization-table CSV files as the program writes and reads them.
const char* const kLinTabCsv[] = {
    "Tab01;first\r\n-5;0\r\n-4.5;0.5\r\n0;2.25\r\nTab02;second\r\n0;0\r\n1.5;10\r\n3;1e3\r\n",
    "Tab03;kept\n10;1\n11;2\n12;3\n",
    "Tab01;a\n0;1\n2;2\n1;3\n",
};

// Configuration files as the program writes them (the fuzz target's menu).
const char* const kConfigFiles[] = {
    "<?xml version=\"1.0\"?>\n<QXConfiguration>\n  <Header DateTime=\"2026-12-13 8:01:02\" QXID=\"QX50  UNI20  V2.03\" "
    "ProductID=\"502000203\" />\n  <Menu>\n    <KONFIG Name=\"KONFIG|CONFIG\" Type=\"0\">\n"
    "      <LIM_1 Name=\"LIM 1|LIM 1\" Type=\"33\" Rights=\"131087\" Value=\"12.5\" />\n"
    "      <TYP Name=\"TYP|TYPE\" Type=\"34\" Rights=\"131087\" Value=\"2\" ValueText=\"OHM\" EnabledItems=\"00000005\" />\n"
    "      <JEDN Name=\"JEDN|UNIT\" Type=\"35\" Rights=\"131087\" Value=\" V\" />\n"
    "      <DNY Name=\"DNY|DAYS\" Type=\"45\" Rights=\"131087\" Value=\"5\" EnabledRows=\"127\" TitleChar=\"D\" />\n"
    "      <CAS Name=\"CAS|TIME\" Type=\"33\" Rights=\"131087\" Value=\"2590\" />\n"
    "      <KALIB Name=\"KALIB|CALIB\" Type=\"44\" Rights=\"327685\" Value=\"1.5\" />\n"
    "    </KONFIG>\n    <SERVIS Name=\"SERVIS|SERVICE\" Type=\"0\">\n"
    "      <ADRESA Name=\"ADRESA|ADDRESS\" Type=\"37\" Rights=\"196623\" Value=\"7\" />\n"
    "      <NOVY Name=\"NOVY\" Type=\"33\" Rights=\"131087\" Value=\"1\" />\n    </SERVIS>\n  </Menu>\n"
    "  <LinTab>\n    <Tab01 Name=\"Cu\">\n      <Point X=\"0\" Y=\"1\" />\n      <Point X=\"1114112\" Y=\"-2.5\" />\n"
    "    </Tab01>\n    <Tab02 />\n  </LinTab>\n  <MFLinTab>\n    <Tab16 Name=\"Pt\">\n      <Point X=\"1\" Y=\"2\" />\n"
    "    </Tab16>\n  </MFLinTab>\n</QXConfiguration>\n",
    "<QXConfiguration><Menu><KONFIG Name=\"KONFIG\" Type=\"0\"><TYP Name=\"TYP\" Type=\"34\" Rights=\"2\" "
    "Value=\"-1\"/></KONFIG></Menu></QXConfiguration>",
    "Tab01;a\n0;1\n2\nTab03\n1;1\n",
};

// RTC data as the instrument sends it: lines ">XXXXXXXX\r" of 32-bit words,
// each block closed by its checksum (the XOR of the words) and "<". The
// target's first byte chooses the protocol (0 value count, 1 block lengths,
// 2 block numbers), the second whether time stamps must be unique.
std::string RtcBlock(const std::vector<uint32_t>& words) {
  std::string out;
  uint32_t x = 0;
  char t[16];
  for (uint32_t w : words) {
    std::snprintf(t, sizeof t, ">%.8X\r", w);
    out += t;
    x ^= w;
  }
  std::snprintf(t, sizeof t, ">%.8X<", x);
  return out + t;
}
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
std::string RtcSeed(int protocol, bool unique) {
  using link::TRtcParser;
  const uint32_t t = TRtcParser::EncodeTimeStamp(2026, 1, 5, 8, 0, 0);
  std::string out{static_cast<char>(protocol - 1), static_cast<char>(unique ? 1 : 0)};
  if (protocol == 1) {
    // The channel rides in the value's top bits.
    auto value = [](float f, int channel) {
      return ((Bits(f) - 0x30000000u) & 0x9FFFFFFFu) | static_cast<uint32_t>(channel - 1) << 29;
    };
    out += RtcBlock({t, value(21.25f, 1), t, value(-3.5f, 4), t + 1, value(1000.0f, 2)});
    out += RtcBlock({t + 2, value(22.5f, 1), t + 2, 0x7FC00000});
  } else {
    // A header word 0xFF0000cc names the channels of the records after it.
    out += RtcBlock({0xFF000005, t, Bits(1.5f), Bits(3.5f), t + 2, Bits(2.5f), Bits(4.5f), 0xFF000002, t + 3,
                     Bits(7.0f)});
    out += RtcBlock({0xFF000001, t + 5, Bits(1), t + 10, Bits(3)});
  }
  return out;
}

// Tapped traffic: a channel definition in the command line's form, a line
// feed, then what the line carried.
const char* const kTapSeeds[] = {
    "temp:start=#01\\r>,end=\\r,format=display\n#01\r>  21.5\r#02\r>  -3.25\r#01\r>  22.0\r",
    "b:start=\\x02,end=,format=binary,type=signed,order=msb,min=2,max=2,crc\n\x02\x01\x2c\x7f\x10garbage\x02\xff\x38\x41",
    "p:data-start=2,data-len=4\nAB1234CD5678\r\nAB9999\r\n",
    "i:start=>,end=\\r,index=2\n>1;2;3\r>4;5;6\r",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE_DATA_DIR BUILD_DATA_DIR OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path src = argv[1], build = argv[2], out = argv[3];
  int n = 0;
  for (const auto& dir : {src / "samples", src / "src"})
    for (const auto& f : Files(dir, ".qxs")) Write(out / "script", f.filename().string(), Read(f));
  for (const char* s : kScripts) Write(out / "script", "inline" + std::to_string(n++), s);
  for (const char* e : kExpressions) Write(out / "expression", "e" + std::to_string(n++), e);
  for (const char* s : kSettings) Write(out / "settings", "s" + std::to_string(n++), s);
  Write(out / "language", "Tarvio.lng", Read(build / "Tarvio.lng"));
  Write(out / "textdb", "Tarvio_Menu.ini", Read(src / "Tarvio_Menu.ini"));
  Write(out / "rsdb", "Tarvio_RS.ini", Read(src / "Tarvio_RS.ini"));
  for (const char* t : {"in a, out b date, inout c, result r timestamp with time zone", "2026-07-01 10:00:00.123456+00",
                        "2026-03-01", "13:14:15.678", "2026-07-01T10:00:00Z", "12:00:00+05:30", "2026-01-01 00:00:00-03:30:15"})
    Write(out / "dbtext", "t" + std::to_string(n++), t);
  for (const char* t : {"Status=Ready\r\n\r\nData=1.2345E%2B00%0D%0A\r\n\r\nResult=OK\r\n\r\n",
                        "Status=Busy\r\n\r\n", "Data=a+b%%c%4\r\nMore=x\r\n\r\nData=%G1\r\n\r\n"})
    Write(out / "gpibreply", "r" + std::to_string(n++), t);
  Write(out / "qxdb", "QXDB.xml", Read(src / "QXDB.xml"));
  const std::string qxsc = Read(build / "FuncDefs.qxsc");
  Write(out / "funcdefs", "user.qxsc", std::string(1, '\0') + qxsc);
  Write(out / "funcdefs", "maker.qxsc", std::string(1, '\1') + qxsc);
  Write(out / "funcdefs", "plain.qxs", std::string(1, '\2') + Read(src / "src" / "FuncDefs.qxs"));
  for (const auto& f : Files(src / "profiles", ".prof")) {
    Write(out / "profile", f.filename().string(), Read(f));
    Write(out / "replies", f.stem().string(), RepliesSeed(Read(f)));
  }
  for (const auto& f : Files(src / "menus", ".menu")) {
    Write(out / "menudecl", f.filename().string(), Read(f));
    try {
      Write(out / "menutables", f.stem().string(), MenuTablesSeed(sim::LoadMenuDecl(f.string())));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", f.string().c_str(), e.what());
      return 1;
    }
  }
  for (const char* h : kHexFiles) Write(out / "hex", "h" + std::to_string(n++) + ".hex", h);
  for (const char* b : kBackupFiles) Write(out / "qxee", "b" + std::to_string(n++) + ".qxee", b);
  for (const char* c : kLinTabCsv) Write(out / "lintabcsv", "t" + std::to_string(n++) + ".csv", c);
  for (const char* c : kConfigFiles) Write(out / "configfile", "c" + std::to_string(n++) + ".qxx", c);
  for (int protocol = 1; protocol <= 3; ++protocol)
    for (bool unique : {false, true})
      Write(out / "rtcblock", "rtc" + std::to_string(protocol) + (unique ? "u" : ""), RtcSeed(protocol, unique));
  for (const char* c : kTapSeeds) Write(out / "tapparse", "tap" + std::to_string(n++), c);
  // The access target: byte 0 even, a plain record; odd, the stored text.
  const tarvio::access::TAccessInfo protections[] = {
      {}, {tarvio::access::PasswordDigest("pw"), {0x300, 0x400}}, {tarvio::access::PasswordDigest("x"), {0}}};
  for (const auto& info : protections) {
    const std::string record = tarvio::access::BuildAccessRecord(info);
    Write(out / "access", "plain" + std::to_string(n), std::string(1, '\0') + record);
    Write(out / "access", "stored" + std::to_string(n++), std::string(1, '\1') + tarvio::access::EncodeAccessText(record) + "\n");
  }
  Write(out / "access", "one-byte-too-many", std::string(1, '\0') + tarvio::access::BuildAccessRecord(protections[1]) + "!");
  // The update target: byte 0 even, a configuration file; odd, a folder
  // pack (index length, one member "a.txt" of 8 bytes, the zlib stream of
  // an empty file).
  Write(out / "recording", "one-run", RecordingSeed(70, 1, 0));
  Write(out / "recording", "two-runs-partial", RecordingSeed(30, 2, 300));
  Write(out / "recording", "full-block", RecordingSeed(64, 1, 0));
  Write(out / "update", "Tarvio_updcfg",
        std::string(1, '\0') +
            "[Tarvio.exe]\r\nWEBNAME=Tarvio.exe.z\r\nVERSION=1.2.3.400\r\nFILETIME=2026-12-01 10:20:30\r\n"
            "FILESIZE=123456\r\nPACKSIZE=54321\r\nFLAGS=0\r\nSHA256=" + std::string(64, 'a') +
            "\r\n[Pictures]\r\nWEBNAME=Pictures.pak\r\nFLAGS=65536\r\n");
  Write(out / "update", "pack",
        std::string("\1\x0b\0\0\0\x05\0a.txt\x08\0\0\0", 16) + std::string("\x78\x9c\x03\0\0\0\0\x01", 8));
  // User script libraries: three items with a moved record, and one whose
  // index grew.
  {
    const fs::path tmp = out / "userlib.tmp";
    fs::remove(tmp);
    tarvio::script::TUserLibrary lib(tmp.string(), "library");
    lib.Store("twice", {"QX", "result = QX.GetChannelValue(\"1X\") * 2"});
    lib.Store("tare", {"QX", "QX.SendCommand(\"T\")"});
    lib.Store("const", {"QX", "result = 42"});
    lib.Store("twice", {"QX", std::string(300, 'r') + "esult = 1"});
    Write(out / "userlib", "three", Read(tmp));
    for (char c = 'a'; c <= 'e'; ++c) lib.Store(std::string(250, c), {"QX", std::string(1, c)});
    Write(out / "userlib", "grown", Read(tmp));
    // Two names sharing one record (a replacement must leave the other alone).
    const fs::path shared = src / ".." / "tests" / "script" / "userlib-shared-record.qxslib";
    if (fs::exists(shared)) Write(out / "userlib", "shared-record", Read(shared));
    fs::remove(tmp);
    fs::remove(fs::path(tmp.string() + ".lock"));
    fs::remove(out / "userlib.bkp");
  }
  // The package target: a package of two files, and the same cut short
  // inside its data block.
  {
    tarvio::script::TPackageSource source;
    source.NameCZE = "Nástroj";
    source.NameENG = "Tool";
    source.ID = "Tool";
    source.QXIDs = {"QX50  UNI20", "QX640TK  UNI"};
    source.Files = {{"Tool.qxs", "", "Body(result = 1)\n"}, {"table.csv", "data", "1;2\n"}};
    source.Time = 46000.25;
    const std::string package = tarvio::script::MakePackage(source);
    Write(out / "package", "tool.qxspk", package);
    Write(out / "package", "cut.qxspk", package.substr(0, package.size() - 4));
  }
  std::printf("%d seed files in %s\n", gWritten, out.string().c_str());
  return 0;
}
