// The HTTP parser handle through the DLL: events and their arguments, the text limits, the
// once-only completion events, the error path, and parsing that does not depend on how the
// input is cut into pieces.
#include <windows.h>

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "vumo.h"

namespace {

// Events that carry no argument keep an empty text, so the defaulted comparison covers both kinds
// and the tests can compare a whole recorded vector with the wanted one in a single EXPECT_EQ.
struct Event {
  int type;
  std::string text;  // text events: the piece; body: the bytes
  bool operator==(const Event&) const = default;
};

// Lets gtest print an event when a comparison fails. Stream flags persist, so dec is restored
// after the type; otherwise later numbers in the same message would come out in hex.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << std::hex << e.type << std::dec << " '" << e.text << "'";
}

// Relies on the text event constants being consecutive. An event without a string argument that
// fell inside this range would make record read an argument that was not passed.
bool is_text(int type) { return type >= VUMO_HTTP_ON_URL && type <= VUMO_HTTP_ON_HEADER_VALUE; }
// Error events use the parser's error number as their type, so the same value goes to error_name.
// Zero is HPE_OK and therefore not an error event.
bool is_error(int type) { return type >= 1 && type <= 33; }

// Input is copied so that its last byte sits just before a page that cannot be read: a read
// past the end of what execute was given faults.
class Fenced {
 public:
  // Commits the room and one page more, 262144 + 4096 bytes, then takes away all access to that
  // last page.
  Fenced() {
    base_ = static_cast<char*>(
        VirtualAlloc(nullptr, kRoom + kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    // Protection works on whole pages. The allocation is page-aligned and kRoom is a multiple of
    // kPage, so the fence begins exactly at base_ + kRoom and takes no byte from the room.
    if (!base_ || !VirtualProtect(base_ + kRoom, kPage, PAGE_NOACCESS, &old)) abort();
  }
  // MEM_RELEASE requires a size of 0 and the very address VirtualAlloc returned, which is why
  // base_ is never moved.
  ~Fenced() { VirtualFree(base_, 0, MEM_RELEASE); }
  // The copy of [data, data + len), valid until the next place.
  const char* place(const char* data, size_t len) {
    // A longer input would start before base_, so the test program stops here instead.
    if (len > kRoom) abort();
    // The copy is pushed up against the fence. With len 5 it takes offsets 262139 to 262143, and
    // offset 262144 is the first that faults. With len 0 the result points at the fence itself and
    // must not be read.
    char* at = base_ + kRoom - len;
    memcpy(at, data, len);
    return at;
  }

 private:
  static constexpr size_t kPage = 4096;
  // Must hold the largest input in one piece, which is the header overflow case: a little over
  // 81920 bytes plus the request appended to it.
  static constexpr size_t kRoom = 256 * 1024;
  char* base_;
};

// Records every event; the handle's arg points to it.
struct Recorder {
  std::vector<Event> events;
  // Makes record reset the handle from inside the message-complete event, for the pipelining test.
  bool reset_on_complete = false;
  // Starts at -2, a value that is neither an error number nor the getters' -1, so a run without an
  // error event cannot be mistaken for one.
  int errno_in_error = -2;      // vumo_http_parser_errno during the error event
  // Feeder::feed sets this and piece_len before it calls execute, because record checks body
  // pointers against them while execute is still running.
  const char* piece = nullptr;  // the input execute is working on
  size_t piece_len = 0;
  // Counted in the callback and compared with 0 by the tests afterwards. A nonzero count means
  // that some body bytes were not handed over straight from the input.
  int body_outside_piece = 0;
};

// The arguments after event depend on its type: a NUL-terminated string for text, a pointer and a
// size_t for the body. For other events nothing is read from the list.
void __cdecl record(vumo_http_parser_t p, int event, ...) {
  auto* r = static_cast<Recorder*>(vumo_http_parser_arg(p));
  va_list ap;
  va_start(ap, event);
  Event e{event, {}};
  if (is_text(event)) {
    // The string is copied into the event, so the record does not depend on how long the parser
    // keeps the text.
    e.text = va_arg(ap, const char*);
  } else if (event == VUMO_HTTP_ON_BODY) {
    // Pointer and length are read in separate statements because their order in the list matters;
    // as two arguments of one call they could be evaluated in either order.
    const char* at = va_arg(ap, const char*);
    size_t len = va_arg(ap, size_t);
    e.text.assign(at, len);
    // A body may end exactly where the piece ends, so only an end beyond that point counts as
    // outside.
    if (at < r->piece || at + len > r->piece + r->piece_len) ++r->body_outside_piece;
  } else if (is_error(event)) {
    // The number has to be read during the event: by the time execute has returned -1 the handle
    // is fresh again and reports 0.
    r->errno_in_error = vumo_http_parser_errno(p);
  }
  va_end(ap);
  r->events.push_back(e);
  // The reset comes last, after the completion event has been stored and the argument list closed.
  if (event == VUMO_HTTP_ON_MESSAGE_COMPLETE && r->reset_on_complete) vumo_http_parser_reset(p);
}

// A handle that records into its own Recorder and feeds through a fence.
class Feeder {
 public:
  // rec_ is declared before h_, so it is already built when its address goes to the parser. The
  // destructor body destroys the handle before the members go, so the parser never outlives the
  // record it points to.
  Feeder() : h_(vumo_http_parser_create(record, &rec_)) {
    if (!h_) abort();
  }
  ~Feeder() { vumo_http_parser_destroy(h_); }
  // Returns what execute returns: the count of bytes taken, or -1 on an error. The piece stays in
  // the fence until the next feed overwrites it.
  int feed(const std::string& s) {
    rec_.piece = fence_.place(s.data(), s.size());
    rec_.piece_len = s.size();
    return vumo_http_parser_execute(h_, rec_.piece, s.size());
  }
  // A null pointer with length 0 is how execute is told that the input has ended. It differs from
  // feeding nothing, since it can complete a message or raise an error.
  int end() { return vumo_http_parser_execute(h_, nullptr, 0); }
  vumo_http_parser_t handle() const { return h_; }
  Recorder& rec() { return rec_; }
  std::vector<Event>& events() { return rec_.events; }

 private:
  Fenced fence_;
  Recorder rec_;
  vumo_http_parser_t h_;
};

// Consecutive pieces of one text element or of the body, joined.
std::vector<Event> joined(const std::vector<Event>& in) {
  std::vector<Event> out;
  for (const Event& e : in) {
    // Only neighbours of the same type are merged: the header values "tex" and "t/html" become
    // "text/html". Two chunk bodies stay apart because chunk events lie between them, so chunk
    // borders remain visible in the comparison.
    bool joins = is_text(e.type) || e.type == VUMO_HTTP_ON_BODY;
    // The emptiness test must come first, since back() on an empty vector is undefined.
    if (joins && !out.empty() && out.back().type == e.type)
      out.back().text += e.text;
    else
      out.push_back(e);
  }
  return out;
}

std::string error_name(int event) {
  // The lookup gives null for a number outside its table, and a std::string must not be built from
  // null.
  const char* name = vumo_http_parser_errno_name(event);
  return name ? name : "<null>";
}

// A complete request of 43 bytes without a body, so it finishes at its blank line and needs no end
// of input.
const char kGet[] = "GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n";
// What kGet gives when it is fed in one piece to a fresh or reset handle. Without a reset after an
// earlier message the two completion events would be absent.
const std::vector<Event> kGetEvents = {
    {VUMO_HTTP_ON_MESSAGE_BEGIN, ""},    {VUMO_HTTP_ON_URL, "/index.html"},
    {VUMO_HTTP_ON_HEADER_FIELD, "Host"}, {VUMO_HTTP_ON_HEADER_VALUE, "example"},
    {VUMO_HTTP_ON_HEADERS_COMPLETE, ""}, {VUMO_HTTP_ON_MESSAGE_COMPLETE, ""}};

// After whatever came before, the handle parses a whole request with both completion events.
void expect_fresh(Feeder& f) {
  // The events are compared as a whole, so those of the earlier input must go first.
  f.events().clear();
  // The version reads -1 until headers complete, so this shows that nothing of an earlier message
  // is left. It also means a caller whose message has completed must reset before coming here.
  EXPECT_EQ(-1, vumo_http_parser_major(f.handle()));
  EXPECT_EQ(static_cast<int>(strlen(kGet)), f.feed(kGet));
  EXPECT_EQ(kGetEvents, f.events());
  // The handle is left holding a completed message, so a caller that wants to go on with it has to
  // reset it first.
  EXPECT_EQ(1, vumo_http_parser_major(f.handle()));
}

TEST(HttpParserEvents, RequestWithBody) {
  Feeder f;
  // Content-Length matches the five bytes of "hello", so the message completes on the last byte of
  // this same call and no end() is needed.
  std::string in = "POST /upload?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(static_cast<int>(in.size()), f.feed(in));
  std::vector<Event> want = {{VUMO_HTTP_ON_MESSAGE_BEGIN, ""},
                             {VUMO_HTTP_ON_URL, "/upload?x=1"},
                             {VUMO_HTTP_ON_HEADER_FIELD, "Host"},
                             {VUMO_HTTP_ON_HEADER_VALUE, "a"},
                             {VUMO_HTTP_ON_HEADER_FIELD, "Content-Length"},
                             {VUMO_HTTP_ON_HEADER_VALUE, "5"},
                             {VUMO_HTTP_ON_HEADERS_COMPLETE, ""},
                             {VUMO_HTTP_ON_BODY, "hello"},
                             {VUMO_HTTP_ON_MESSAGE_COMPLETE, ""}};
  EXPECT_EQ(want, f.events());
  EXPECT_EQ(0, f.rec().body_outside_piece);  // the body is handed over where it lies
  EXPECT_EQ(1, vumo_http_parser_major(f.handle()));
  EXPECT_EQ(1, vumo_http_parser_minor(f.handle()));
  // A request has no status; once its headers are complete the getter gives 0, not the -1 of a
  // handle that has no answer yet.
  EXPECT_EQ(0, vumo_http_parser_status(f.handle()));
  EXPECT_EQ(0, vumo_http_parser_errno(f.handle()));
}

TEST(HttpParserEvents, ResponseAndItsStatus) {
  Feeder f;
  // The zero length makes the response end at its blank line. With no length at all its body would
  // run to the end of input and no completion event would come from this call.
  std::string in = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(static_cast<int>(in.size()), f.feed(in));
  std::vector<Event> want = {{VUMO_HTTP_ON_MESSAGE_BEGIN, ""},
                             {VUMO_HTTP_ON_STATUS, "Not Found"},
                             {VUMO_HTTP_ON_HEADER_FIELD, "Content-Length"},
                             {VUMO_HTTP_ON_HEADER_VALUE, "0"},
                             {VUMO_HTTP_ON_HEADERS_COMPLETE, ""},
                             {VUMO_HTTP_ON_MESSAGE_COMPLETE, ""}};
  EXPECT_EQ(want, f.events());
  EXPECT_EQ(1, vumo_http_parser_major(f.handle()));
  EXPECT_EQ(0, vumo_http_parser_minor(f.handle()));
  // The number comes from the getter, while the status event carries just the reason phrase.
  EXPECT_EQ(404, vumo_http_parser_status(f.handle()));
}

TEST(HttpParserEvents, ChunkedBodyWithTrailer) {
  Feeder f;
  // Two chunks, of 5 bytes and of 6 counting the leading space of " world", then the closing chunk
  // of size 0 with a trailer field.
  std::string in =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n";
  EXPECT_EQ(static_cast<int>(in.size()), f.feed(in));
  // The extension ";ext=1" raises no event. The trailer arrives as an ordinary header field and
  // value, between the header and the completion of the zero-size chunk, and headers-complete is
  // not repeated for it.
  std::vector<Event> want = {{VUMO_HTTP_ON_MESSAGE_BEGIN, ""},
                             {VUMO_HTTP_ON_STATUS, "OK"},
                             {VUMO_HTTP_ON_HEADER_FIELD, "Transfer-Encoding"},
                             {VUMO_HTTP_ON_HEADER_VALUE, "chunked"},
                             {VUMO_HTTP_ON_HEADERS_COMPLETE, ""},
                             {VUMO_HTTP_ON_CHUNK_HEADER, ""},
                             {VUMO_HTTP_ON_BODY, "hello"},
                             {VUMO_HTTP_ON_CHUNK_COMPLETE, ""},
                             {VUMO_HTTP_ON_CHUNK_HEADER, ""},
                             {VUMO_HTTP_ON_BODY, " world"},
                             {VUMO_HTTP_ON_CHUNK_COMPLETE, ""},
                             {VUMO_HTTP_ON_CHUNK_HEADER, ""},
                             {VUMO_HTTP_ON_HEADER_FIELD, "Trailer"},
                             {VUMO_HTTP_ON_HEADER_VALUE, "t"},
                             {VUMO_HTTP_ON_CHUNK_COMPLETE, ""},
                             {VUMO_HTTP_ON_MESSAGE_COMPLETE, ""}};
  EXPECT_EQ(want, f.events());
  EXPECT_EQ(0, f.rec().body_outside_piece);
}

TEST(HttpParserEvents, BodyUpToTheEndOfInput) {
  Feeder f;
  // Neither a length nor chunking is given, so nothing in the bytes themselves marks where the
  // body stops.
  std::string in = "HTTP/1.1 200 OK\r\n\r\nabc";
  EXPECT_EQ(static_cast<int>(in.size()), f.feed(in));
  // The body is delivered at once, but the message is still open: its completion has to wait for
  // end().
  EXPECT_EQ(VUMO_HTTP_ON_BODY, f.events().back().type);
  EXPECT_EQ(0, f.end());  // the end of input completes the message
  EXPECT_EQ(VUMO_HTTP_ON_MESSAGE_COMPLETE, f.events().back().type);
}

TEST(HttpParserEvents, UpgradeStopsBeforeTheOtherProtocol) {
  Feeder f;
  std::string head = "GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  // The count returned covers the head alone and leaves out the 7 bytes after it, so a caller can
  // tell where the other protocol starts. A short count here is not an error, which the errno
  // check below confirms.
  EXPECT_EQ(static_cast<int>(head.size()), f.feed(head + "\x81\x05hello"));
  EXPECT_EQ(VUMO_HTTP_ON_MESSAGE_COMPLETE, f.events().back().type);
  EXPECT_EQ(0, vumo_http_parser_errno(f.handle()));
}

TEST(HttpParserEvents, ArgIsKept) {
  // Left without a value on purpose: only its address is compared.
  int x;
  vumo_http_parser_t h = vumo_http_parser_create(nullptr, &x);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(&x, vumo_http_parser_arg(h));
  // A reset clears the parse state but not the arg, which record depends on when it resets from
  // inside an event.
  vumo_http_parser_reset(h);
  EXPECT_EQ(&x, vumo_http_parser_arg(h));
  vumo_http_parser_destroy(h);
}

// Each text event at its limit is delivered whole; one byte more is the parser's callback
// error for that element, after which the handle is fresh.
TEST(HttpParserLimits, TextPiecesUpToTheirLimit) {
  // An input is head, a run of one letter, then tail. max is the longest piece in bytes that the
  // event delivers, and error is the name expected one byte beyond it.
  struct Row {
    int event;
    size_t max;
    const char* head;
    const char* tail;
    const char* error;
  } const rows[] = {
      {VUMO_HTTP_ON_URL, 2047, "GET /", " HTTP/1.1\r\n\r\n", "HPE_CB_url"},
      {VUMO_HTTP_ON_STATUS, 63, "HTTP/1.1 200 ", "\r\nContent-Length: 0\r\n\r\n", "HPE_CB_status"},
      {VUMO_HTTP_ON_HEADER_FIELD, 63, "GET / HTTP/1.1\r\n", ": v\r\n\r\n", "HPE_CB_header_field"},
      {VUMO_HTTP_ON_HEADER_VALUE, 511, "GET / HTTP/1.1\r\nX: ", "\r\n\r\n", "HPE_CB_header_value"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error);
    // The URL piece counts its leading '/'.
    size_t fill = r.event == VUMO_HTTP_ON_URL ? r.max - 1 : r.max;
    // A new Feeder for each row, so a failure in one does not carry over into the next.
    Feeder f;
    // For the URL the fill is 2046 letters, which with the slash in head makes a piece of 2047.
    // For the status it is simply 63 letters.
    std::string ok = r.head + std::string(fill, 'a') + r.tail;
    EXPECT_EQ(static_cast<int>(ok.size()), f.feed(ok));
    // Without this flag the loop would pass silently if the event never came.
    bool found = false;
    for (const Event& e : f.events())
      if (e.type == r.event) {
        EXPECT_EQ(r.max, e.text.size());
        found = true;
      }
    EXPECT_TRUE(found);
    EXPECT_EQ(VUMO_HTTP_ON_MESSAGE_COMPLETE, f.events().back().type);

    // Starts the second half from a reset handle, so its outcome does not hang on the message that
    // has just completed.
    vumo_http_parser_reset(f.handle());
    f.events().clear();
    // One letter more than before: a URL of 2048 bytes with its slash, or a status of 64.
    std::string over = r.head + std::string(fill + 1, 'a') + r.tail;
    // Cleared first, so that EPROTO can only come from the call below.
    errno = 0;
    EXPECT_EQ(-1, f.feed(over));
    EXPECT_EQ(EPROTO, errno);
    // An ASSERT, because back() below needs at least one event.
    ASSERT_FALSE(f.events().empty());
    EXPECT_EQ(r.error, error_name(f.events().back().type));
    // The getter called inside the event gave the same number as the event's own type. After the
    // return it gives 0, as checked further down.
    EXPECT_EQ(f.events().back().type, f.rec().errno_in_error);
    for (const Event& e : f.events()) EXPECT_NE(r.event, e.type);  // nobody got the piece
    EXPECT_EQ(0, vumo_http_parser_errno(f.handle()));
    expect_fresh(f);
  }
}

// The limits hold per piece: an element longer than its limit passes in shorter pieces.
TEST(HttpParserLimits, LongElementInShortPieces) {
  Feeder f;
  // 3000 bytes with the slash, well over the 2047 that one piece may hold.
  std::string url = "/" + std::string(2999, 'u');
  std::string in = "GET " + url + " HTTP/1.1\r\n\r\n";
  // 4 bytes for "GET " and 1500 of the URL, so each call brings 1500 URL bytes and stays within
  // the limit.
  size_t half = 4 + 1500;
  EXPECT_EQ(static_cast<int>(half), f.feed(in.substr(0, half)));
  EXPECT_EQ(static_cast<int>(in.size() - half), f.feed(in.substr(half)));
  std::vector<Event> want = {{VUMO_HTTP_ON_MESSAGE_BEGIN, ""},
                             {VUMO_HTTP_ON_URL, url.substr(0, 1500)},
                             {VUMO_HTTP_ON_URL, url.substr(1500)},
                             {VUMO_HTTP_ON_HEADERS_COMPLETE, ""},
                             {VUMO_HTTP_ON_MESSAGE_COMPLETE, ""}};
  EXPECT_EQ(want, f.events());
}

TEST(HttpParserPieces, ValueSplitAcrossTwoCallsComesAsTwoEvents) {
  Feeder f;
  // 16 bytes of request line, 8 of "Accept: " and 3 of the value. The call takes them all although
  // the value is unfinished.
  EXPECT_EQ(27, f.feed("GET / HTTP/1.1\r\nAccept: tex"));
  EXPECT_EQ(8, f.feed("t/html\r\n"));
  // The blank line comes alone, so both completion events belong to this call.
  EXPECT_EQ(2, f.feed("\r\n"));
  // The unfinished value is reported as soon as its call ends and is not held back to be joined,
  // so a receiver has to append successive value events itself.
  std::vector<Event> want = {
      {VUMO_HTTP_ON_MESSAGE_BEGIN, ""},      {VUMO_HTTP_ON_URL, "/"},
      {VUMO_HTTP_ON_HEADER_FIELD, "Accept"}, {VUMO_HTTP_ON_HEADER_VALUE, "tex"},
      {VUMO_HTTP_ON_HEADER_VALUE, "t/html"}, {VUMO_HTTP_ON_HEADERS_COMPLETE, ""},
      {VUMO_HTTP_ON_MESSAGE_COMPLETE, ""}};
  EXPECT_EQ(want, f.events());
}

TEST(HttpParserMessages, SecondMessageWithoutResetHasNoCompletionEvents) {
  Feeder f;
  std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  // The phrase differs on purpose from the usual one for 404: the status event must repeat what
  // the input says, not a table's text.
  std::string second = "HTTP/1.0 404 Gone\r\nContent-Length: 3\r\n\r\nbye";
  EXPECT_EQ(static_cast<int>(first.size()), f.feed(first));
  f.events().clear();
  // Twelve bytes reach the end of "HTTP/1.0 404". The getters still answer, since the first
  // message's headers were completed and no reset followed, and minor has already moved from 1 to
  // 0.
  EXPECT_EQ(12, f.feed(second.substr(0, 12)));  // the version is read, not yet the status
  EXPECT_EQ(1, vumo_http_parser_major(f.handle()));
  EXPECT_EQ(0, vumo_http_parser_minor(f.handle()));
  EXPECT_EQ(static_cast<int>(second.size() - 12), f.feed(second.substr(12)));
  // Neither headers-complete nor message-complete appears, though the text and body events do:
  // each completion event is given once until a reset.
  std::vector<Event> want = {{VUMO_HTTP_ON_MESSAGE_BEGIN, ""},
                             {VUMO_HTTP_ON_STATUS, "Gone"},
                             {VUMO_HTTP_ON_HEADER_FIELD, "Content-Length"},
                             {VUMO_HTTP_ON_HEADER_VALUE, "3"},
                             {VUMO_HTTP_ON_BODY, "bye"}};
  EXPECT_EQ(want, f.events());
  EXPECT_EQ(404, vumo_http_parser_status(f.handle()));
}

// A reset from inside the message-complete callback makes pipelined messages in one input
// arrive whole.
TEST(HttpParserMessages, ResetOnMessageCompleteDeliversPipelinedMessages) {
  Feeder f;
  f.rec().reset_on_complete = true;
  // 86 bytes in one call; the count returned must cover both requests.
  std::string two = std::string(kGet) + kGet;
  EXPECT_EQ(static_cast<int>(two.size()), f.feed(two));
  std::vector<Event> want = kGetEvents;
  // Inserts from the constant and not from want itself, whose iterators could be invalidated as
  // the vector grows.
  want.insert(want.end(), kGetEvents.begin(), kGetEvents.end());
  EXPECT_EQ(want, f.events());
}

TEST(HttpParserMessages, VersionAndStatusOnlyAfterHeadersComplete) {
  Feeder f;
  // An arbitrary value that must survive the three getters: -1 on a valid handle means there is no
  // answer yet and leaves errno alone, whereas a null handle sets EINVAL.
  errno = 12345;
  EXPECT_EQ(-1, vumo_http_parser_major(f.handle()));
  EXPECT_EQ(-1, vumo_http_parser_minor(f.handle()));
  EXPECT_EQ(-1, vumo_http_parser_status(f.handle()));
  EXPECT_EQ(12345, errno);  // an answer, not a failure
  // The status line is complete here but the headers are not, so the status is still withheld.
  f.feed("HTTP/1.1 301 Moved\r\nLocation: /x\r\n");
  EXPECT_EQ(-1, vumo_http_parser_status(f.handle()));
  f.feed("Content-Length: 0\r\n\r\n");
  EXPECT_EQ(301, vumo_http_parser_status(f.handle()));
  EXPECT_EQ(1, vumo_http_parser_major(f.handle()));
  EXPECT_EQ(1, vumo_http_parser_minor(f.handle()));
  // A reset takes the answers away again, back to the -1 of a new handle.
  vumo_http_parser_reset(f.handle());
  EXPECT_EQ(-1, vumo_http_parser_major(f.handle()));
  EXPECT_EQ(-1, vumo_http_parser_minor(f.handle()));
  EXPECT_EQ(-1, vumo_http_parser_status(f.handle()));
  expect_fresh(f);
}

TEST(HttpParserMessages, NullCallbackParsesAndResetsOnError) {
  vumo_http_parser_t h = vumo_http_parser_create(nullptr, nullptr);
  ASSERT_NE(nullptr, h);
  std::string get = kGet;
  EXPECT_EQ(static_cast<int>(get.size()), vumo_http_parser_execute(h, get.data(), get.size()));
  EXPECT_EQ(1, vumo_http_parser_minor(h));
  vumo_http_parser_reset(h);
  // The slash and 2047 letters make 2048 bytes, one over the URL limit. The limit holds even when
  // there is no callback to receive the text.
  std::string bad = "GET /" + std::string(2047, 'a') + " HTTP/1.1\r\n\r\n";
  errno = 0;
  EXPECT_EQ(-1, vumo_http_parser_execute(h, bad.data(), bad.size()));
  EXPECT_EQ(EPROTO, errno);
  EXPECT_EQ(0, vumo_http_parser_errno(h));
  // Fed without an explicit reset, since the error has already renewed the handle. It is also a
  // response where the handle last saw requests, so the kind of message is chosen anew.
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(static_cast<int>(resp.size()), vumo_http_parser_execute(h, resp.data(), resp.size()));
  EXPECT_EQ(200, vumo_http_parser_status(h));
  vumo_http_parser_destroy(h);
}

TEST(HttpParserArguments, BadArgumentsFailCleanly) {
  errno = 0;
  EXPECT_EQ(-1, vumo_http_parser_execute(nullptr, "GET", 3));
  EXPECT_EQ(EINVAL, errno);
  Feeder f;
  errno = 0;
  // Null data is an error only with a nonzero length. With length 0 it means the end of input, and
  // on a handle that has begun no message that does nothing and raises no event.
  EXPECT_EQ(-1, vumo_http_parser_execute(f.handle(), nullptr, 3));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, vumo_http_parser_execute(f.handle(), nullptr, 0));  // input ended, nothing begun
  EXPECT_TRUE(f.events().empty());

  // The four getters share one signature, so their null-handle behaviour can be checked in one
  // loop. The name appears in the trace to tell which one failed.
  struct Getter {
    const char* name;
    int (*get)(vumo_http_parser_t);
  } const getters[] = {{"major", vumo_http_parser_major},
                       {"minor", vumo_http_parser_minor},
                       {"status", vumo_http_parser_status},
                       {"errno", vumo_http_parser_errno}};
  for (const Getter& g : getters) {
    SCOPED_TRACE(g.name);
    errno = 0;
    EXPECT_EQ(-1, g.get(nullptr));
    EXPECT_EQ(EINVAL, errno);
  }
  errno = 0;
  EXPECT_EQ(nullptr, vumo_http_parser_arg(nullptr));
  EXPECT_EQ(EINVAL, errno);
  // These two return nothing; the check is that they come back at all when given null.
  vumo_http_parser_reset(nullptr);
  vumo_http_parser_destroy(nullptr);

  // One below the table, one past its last entry 33, and one far away. Both lookups must refuse
  // each of them.
  for (int err : {-1, 34, 1000}) {
    errno = 0;
    EXPECT_EQ(nullptr, vumo_http_parser_errno_name(err));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(nullptr, vumo_http_parser_errno_descr(err));
    EXPECT_EQ(EINVAL, errno);
  }
}

TEST(HttpParserNames, ErrorNamesAndReasonPhrases) {
  EXPECT_STREQ("HPE_OK", vumo_http_parser_errno_name(0));
  EXPECT_STREQ("success", vumo_http_parser_errno_descr(0));
  EXPECT_STREQ("HPE_CB_url", vumo_http_parser_errno_name(2));
  EXPECT_STREQ("HPE_INVALID_URL", vumo_http_parser_errno_name(17));
  EXPECT_STREQ("invalid URL", vumo_http_parser_errno_descr(17));
  EXPECT_STREQ("HPE_INVALID_TRANSFER_ENCODING", vumo_http_parser_errno_name(33));
  // Walks the whole table from 0 to 33, so a gap or an entry without the common prefix is found.
  // The null check is an ASSERT because strncmp must not be given null.
  for (int err = 0; err <= 33; ++err) {
    ASSERT_NE(nullptr, vumo_http_parser_errno_name(err));
    EXPECT_EQ(0, strncmp("HPE_", vumo_http_parser_errno_name(err), 4)) << err;
  }
  EXPECT_STREQ("Not Found", vumo_http_parser_status_str(404));
  EXPECT_STREQ("OK", vumo_http_parser_status_str(200));
  EXPECT_STREQ("Network Authentication Required", vumo_http_parser_status_str(511));
  // Below the range, a gap inside it, above it, negative, and the largest int: whatever the code,
  // the lookup gives a string and not null.
  for (int code : {0, 299, 999, -5, 0x7fffffff})
    EXPECT_STREQ("<unknown>", vumo_http_parser_status_str(code)) << code;
}

// Broken input of every kind: one error event, the last one, -1, and a fresh handle.
TEST(HttpParserErrors, MalformedInputGivesOneErrorAndAFreshHandle) {
  std::string many_headers = "GET / HTTP/1.1\r\n";
  while (many_headers.size() <= 81920) many_headers += "X-Filler: " + std::string(40, 'f') + "\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The input is an owned string because several rows are built at run time from chunked or from
  // long runs of letters.
  struct Row {
    std::string input;
    const char* error;
  } const rows[] = {
      {"GETX / HTTP/1.1\r\n\r\n", "HPE_INVALID_METHOD"},
      {"\x01GET / HTTP/1.1\r\n\r\n", "HPE_INVALID_METHOD"},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", "HPE_INVALID_URL"},
      {"GET / XTTP/1.1\r\n\r\n", "HPE_INVALID_CONSTANT"},
      {"GET / HTTX/1.1\r\n\r\n", "HPE_STRICT"},
      {"GET / HTTP/x.1\r\n\r\n", "HPE_INVALID_VERSION"},
      {"GET / HTTP/1.1\r\r\n", "HPE_LF_EXPECTED"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "HPE_INVALID_STATUS"},
      {"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", "HPE_INVALID_HEADER_TOKEN"},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "HPE_LF_EXPECTED"},
      {"GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HPE_INVALID_CONTENT_LENGTH"},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HPE_UNEXPECTED_CONTENT_LENGTH"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HPE_INVALID_TRANSFER_ENCODING"},
      {chunked + "zz\r\n", "HPE_INVALID_CHUNK_SIZE"},
      {chunked + "5\r\nhello\r\n\x01\r\n", "HPE_INVALID_CHUNK_SIZE"},
      {chunked + "FFFFFFFFFFFFFFFFF\r\n", "HPE_INVALID_CONTENT_LENGTH"},
      {chunked + "5\r\nhelloXX\r\n", "HPE_STRICT"},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "HPE_CLOSED_CONNECTION"},
      {"GET / HTTP/1.1\r\n" + std::string(64, 'n') + ": v\r\n\r\n", "HPE_CB_header_field"},
      {"GET / HTTP/1.1\r\nX: " + std::string(512, 'v') + "\r\n\r\n", "HPE_CB_header_value"},
      {many_headers, "HPE_HEADER_OVERFLOW"},
  };
  // One handle serves all rows, so an error that left anything behind would upset the rows after
  // it.
  Feeder f;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error);
    f.events().clear();
    // A valid message after the fault in the same input must not be parsed.
    std::string in = r.input + kGet;
    errno = 0;
    EXPECT_EQ(-1, f.feed(in));
    EXPECT_EQ(EPROTO, errno);
    ASSERT_FALSE(f.events().empty());
    // is_error gives a bool, which adds 1 for each error event. Together with the check on the
    // last event this shows that nothing followed the single error.
    int errors = 0;
    for (const Event& e : f.events()) errors += is_error(e.type);
    EXPECT_EQ(1, errors);
    EXPECT_EQ(r.error, error_name(f.events().back().type));
    expect_fresh(f);
    // expect_fresh has completed a message on the handle, so without this reset the next row would
    // not start from a fresh one.
    vumo_http_parser_reset(f.handle());
  }
}

TEST(HttpParserErrors, InputEndingMidMessage) {
  Feeder f;
  // Stops in the middle of a header name, after some of the message has been accepted without
  // complaint.
  f.feed("GET / HTTP/1.1\r\nHo");
  // The same call that completes a body of unknown length, or does nothing on an idle handle, is
  // an error here.
  EXPECT_EQ(-1, f.end());
  EXPECT_EQ("HPE_INVALID_EOF_STATE", error_name(f.events().back().type));
  expect_fresh(f);
}

// Valid messages parse to the same events whatever pieces they arrive in.
class HttpParserSplits : public testing::Test {
 protected:
  struct Message {
    std::string bytes;
    bool ends_with_input;  // the body runs to the end of input
  };

  // The set covers the ways a message can end: no body, a given length, chunks, and the end of
  // input. It also has an empty value, a folded header, and hex sizes in both cases. Chunk "E" is
  // 14 bytes that contain a blank line, which must not be taken for the end of anything.
  static std::vector<Message> messages() {
    return {
        {"GET /search?q=a+b&lang=en#top HTTP/1.1\r\nHost: example.org\r\n"
         "User-Agent: test/1.0\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
         "Cookie: a=1; b=2\r\nX-Empty:\r\nConnection: keep-alive\r\n\r\n",
         false},
        {"POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
         "Content-Length: 11\r\n\r\nhello world",
         false},
        {"PUT /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4\r\nWiki\r\n5;name=val\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Sum: 9\r\n\r\n",
         false},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
         "Folded: first\r\n  second\r\n\r\n<html></html>",
         false},
        {"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
         false},
        {"HTTP/1.0 200 OK\r\nServer: s\r\n\r\nbody until the connection ends", true},
        {"CONNECT proxy.example:443 HTTP/1.1\r\nHost: proxy.example:443\r\n\r\n", false},
    };
  }

  // The joined events of m fed in pieces starting at the offsets in cuts (after 0).
  static std::vector<Event> parse(const Message& m, const std::vector<size_t>& cuts) {
    // A new handle for each call, so no parse can influence the next.
    Feeder f;
    size_t from = 0;
    // The message size closes the list: no cuts give one piece, and a cut at 5 gives bytes 0 to 4
    // and then the rest. Cuts must rise strictly and lie between 1 and size - 1, or a piece would
    // be empty.
    std::vector<size_t> ends = cuts;
    ends.push_back(m.bytes.size());
    for (size_t to : ends) {
      // Each piece must be taken in full, however awkward the place where it stops.
      EXPECT_EQ(static_cast<int>(to - from), f.feed(m.bytes.substr(from, to - from)));
      from = to;
    }
    if (m.ends_with_input) EXPECT_EQ(0, f.end());
    EXPECT_EQ(0, f.rec().body_outside_piece);
    // Joining removes the one difference that cuts may cause, namely text and body arriving in
    // several events.
    return joined(f.events());
  }
};

TEST_F(HttpParserSplits, EverySplitAndRandomPiecesGiveTheSameEvents) {
  // The seed is fixed, so a failing round comes up again with the same cuts on the next run.
  std::mt19937 rng(20240611);
  for (const Message& m : messages()) {
    SCOPED_TRACE(m.bytes);
    // The message parsed in one piece is the reference for the cut ones. It is checked on its own
    // first, because a comparison alone would also pass if every parse failed in the same way.
    std::vector<Event> whole = parse(m, {});
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(VUMO_HTTP_ON_MESSAGE_BEGIN, whole.front().type);
    EXPECT_EQ(VUMO_HTTP_ON_MESSAGE_COMPLETE, whole.back().type);
    for (const Event& e : whole) EXPECT_FALSE(is_error(e.type)) << e;
    // From 1 to size - 1, so both parts have at least one byte, and each border between two bytes
    // is tried once.
    for (size_t cut = 1; cut < m.bytes.size(); ++cut) {
      std::vector<Event> two = parse(m, {cut});
      ASSERT_EQ(whole, two) << "split at " << cut;
    }
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> cuts;
      // Steps of 1 to 7 bytes: draws that leave 2, 0 and 6 after % 7 put cuts at 3, 4 and 11.
      // Pieces this short often split one element more than once, which a single cut cannot do.
      for (size_t at = 1 + rng() % 7; at < m.bytes.size(); at += 1 + rng() % 7) cuts.push_back(at);
      ASSERT_EQ(whole, parse(m, cuts)) << "round " << round;
    }
  }
}

}  // namespace
