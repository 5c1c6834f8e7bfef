#include "apiclient/form.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "apiclient/client_test_support.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace apiclient {
namespace {

using testsupport::ServerTest;

// One part of a form as the server parsed it.
struct Part {
  std::string name, filename, content_type, content;
  bool operator==(const Part&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << "{" << testing::PrintToString(p.name) << ", " << testing::PrintToString(p.filename)
            << ", " << p.content_type << ", " << testing::PrintToString(p.content) << "}";
}

class FormTest : public ServerTest {
 protected:
  void SetUp() override {
    server_.Post("/upload", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lock(mu_);
      ++count_;
      content_type_ = r.get_header_value("Content-Type");
      body_ = r.body;
      params_.assign(r.params.begin(), r.params.end());
      parts_.clear();
      for (const auto& [key, f] : r.files)
        parts_.push_back({f.name, f.filename, f.content_type, f.content});
      w.status = 204;
    });
    server_.Get("/upload", [this](const httplib::Request&, httplib::Response& w) {
      ++count_;
      w.status = 204;
    });
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    client_ = Client();
  }
  CallResult Send(const FormParams& values, const FormFiles& files, HeaderParams headers = {},
                  std::string_view method = "POST", RequestBody body = {}) {
    return client_->callAPI(ctx::Background(), "", "/upload", method, body, std::move(headers), {},
                            values, files, {});
  }
  std::filesystem::path File(const std::string& name, const std::string& content) {
    auto p = dir_.Path() / name;
    vdktest::WriteFile(p, content);
    return p;
  }

  vdktest::TempDir dir_;
  std::shared_ptr<APIClient> client_;
  std::mutex mu_;
  std::atomic<int> count_{0};
  std::string content_type_, body_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<Part> parts_;
};

TEST_F(FormTest, ValuesAloneAreURLEncoded) {
  auto r = Send({{"b", {"&=+"}}, {"a", {"x y", "1"}}}, {});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(content_type_, "application/x-www-form-urlencoded");
  EXPECT_EQ(body_, "a=x+y&a=1&b=%26%3D%2B");
  EXPECT_EQ(params_, (std::vector<std::pair<std::string, std::string>>{
                         {"a", "x y"}, {"a", "1"}, {"b", "&=+"}}));
  // A form Content-Type of the call's own is kept as given.
  r = Send({{"a", {"1"}}}, {},
           {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(content_type_, "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(params_, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
}

TEST_F(FormTest, FilesMakeAMultipartBodyTheServerReadsBack) {
  // Contents that look like part boundaries and headers stay inside their part.
  static constexpr char kBinary[] = "\0\x01\r\n--x\r\nContent-Type: text/html\r\n\r\n\xff";
  const std::string binary(kBinary, sizeof kBinary - 1);
  auto bin = File("data.bin", binary);
  auto empty = File("empty.txt", "");
  auto r = Send({{"note", {"one", "line1\r\nline2"}}, {"kind", {""}}},
                {{"upload", bin.string()}, {"upload", empty.string()}});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(content_type_.starts_with("multipart/form-data; boundary=")) << content_type_;
  std::sort(parts_.begin(), parts_.end(),
            [](const Part& a, const Part& b) { return a.name + a.content < b.name + b.content; });
  EXPECT_EQ(parts_, (std::vector<Part>{
                        {"kind", "", "", ""},
                        {"note", "", "", "line1\r\nline2"},
                        {"note", "", "", "one"},
                        {"upload", "empty.txt", "application/octet-stream", ""},
                        {"upload", "data.bin", "application/octet-stream", binary},
                    }));
  // On the wire: values first, keys in order, then the files as given.
  curlhttp::Request req;
  ASSERT_TRUE(detail::AttachForm(req, {{"b", {"1"}}, {"a", {"2", "3"}}},
                                 {{"z", empty.string()}, {"y", bin.string()}}));
  const std::string& wire = *req.Body;
  size_t at = 0;
  for (std::string_view s : {"name=\"a\"\r\n\r\n2\r\n", "name=\"a\"\r\n\r\n3\r\n", "name=\"b\"",
                             "name=\"z\"", "name=\"y\""}) {
    size_t next = wire.find(s, at);
    ASSERT_NE(next, std::string::npos) << s;
    at = next;
  }
  // multipart/form-data asked for by the call takes values alone too; the
  // boundary is the client's.
  r = Send({{"a", {"1"}}}, {}, {{"Content-Type", "multipart/form-data"}});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(content_type_.starts_with("multipart/form-data; boundary=")) << content_type_;
  EXPECT_EQ(parts_, (std::vector<Part>{{"a", "", "", "1"}}));
}

TEST_F(FormTest, NamesCannotEndTheirQuotesOrAddHeaderLines) {
  // Quotes, CR and LF in field and file names are escaped, so the server
  // sees one part with the escaped names and the client's own Content-Type.
  // (A file name holds no "/": the name sent is the path's last element.)
  struct Case {
    std::string field, file, want_field, want_file;
  };
  const std::vector<Case> cases = {
      {"a\"b", "q\"uote", "a%22b", "q%22uote"},
      {"f\r\nContent-Type: text", "x\"\r\nContent-Type: text\r\n\r\nboo",
       "f%0D%0AContent-Type: text", "x%22%0D%0AContent-Type: text%0D%0A%0D%0Aboo"},
      {"lf\nonly", "cr\ronly", "lf%0Aonly", "cr%0Donly"},
      {"name; filename=\"evil\"", "ok", "name; filename=%22evil%22", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_field);
    auto path = File(c.file, "bytes");
    auto r = Send({}, {{c.field, path.string()}});
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(
        parts_,
        (std::vector<Part>{{c.want_field, c.want_file, "application/octet-stream", "bytes"}}));
  }
}

TEST_F(FormTest, AFormThatCannotBeMadeSendsNothing) {
  auto ok = File("ok.txt", "x");
  const std::string missing = (dir_.Path() / "missing.txt").string();
  RequestBody json = [] { return errors::Result<std::string>("{}"); };
  struct Case {
    std::string name;
    std::function<CallResult()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unreadable file",
       [&] {
         return Send({{"a", {"1"}}}, {{"f", ok.string()}, {"g", missing}});
       },
       "error executing the API request: form file for field \"g\": open " + missing +
           ": no such file or directory"},
      {"directory",
       [&] {
         return Send({}, {{"d", dir_.Path().string()}});
       },
       "error executing the API request: form file for field \"d\": read " + dir_.Path().string() +
           ": is a directory"},
      {"GET",
       [&] {
         return Send({{"a", {"1"}}}, {}, {}, "GET");
       },
       "error executing the API request: a GET request carries no form"},
      {"body and form",
       [&] {
         return Send({{"a", {"1"}}}, {}, {}, "POST", json);
       },
       "error executing the API request: a request has either a body or a form, not both"},
      {"JSON type",
       [&] {
         return Send({{"a", {"1"}}}, {}, {{"Content-Type", "application/json"}});
       },
       "error executing the API request: a form is sent as application/x-www-form-urlencoded or "
       "multipart/form-data, not as \"application/json\""},
      {"files URL-encoded",
       [&] {
         return Send({}, {{"f", ok.string()}},
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
       },
       "error executing the API request: form files are sent as multipart/form-data, not as "
       "\"application/x-www-form-urlencoded\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    EXPECT_EQ(r.Response, nullptr);
    EXPECT_EQ(r.Err.Message(), c.want);
  }
  EXPECT_EQ(count_, 0);
}

}  // namespace
}  // namespace apiclient
