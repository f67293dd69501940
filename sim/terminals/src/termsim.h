// The simulated-terminal bench: byte transports, frame codecs, a session
// that acknowledges and records what crosses the wire, and the two kinds of
// terminal logic that drive a session: a scripted player with faults, and
// behaviour modules that answer as a terminal would, each with its profile;
// and the runner that serves either over links that come and go.  Stands
// on corlane only; it must never use the device library it tests.
#ifndef TERMSIM_TERMSIM_H
#define TERMSIM_TERMSIM_H

#include <corlane/io.h>
#include <corlane/json.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace termsim {

int64_t now_ms();
// Upper-case hex, the bytes separated by spaces ("02 41 03").
std::string to_hex(const std::string &bytes);
bool from_hex(const std::string &hex, std::string &out);
// Whether the bytes are well-formed UTF-8, which a JSON text carries as
// they are.
bool utf8_exact(const std::string &s);
// A whole file; false when it cannot be read.
bool read_file(const std::string &path, std::string &out);

// ---- transports: a byte stream to the host under test ----
class Transport {
  public:
    virtual ~Transport() = default;
    // The descriptor that polls readable when read has something, or -1
    // (then the session looks again every millisecond).
    virtual int fd() const = 0;
    // Appends what is available; false once the stream is closed.
    virtual bool read(std::string &into) = 0;
    // Writes all of it (blocking briefly on a full buffer); false on error.
    virtual bool write(const std::string &bytes) = 0;
    virtual void close() = 0;
    // A transport that carries each answer in a message of its own naming
    // the request it answers (EPEMUX) tells which request the answers made
    // now belong to; a session takes the label when it makes an answer and
    // hands it back with the answer's bytes, however long they are held.
    virtual uint64_t answer_label() const { return 0; }
    // Whether read has more to hand up without new input (it hands up one
    // request at a time).
    virtual bool pending() const { return false; }
    virtual bool write_labelled(const std::string &bytes, uint64_t /*label*/) { return write(bytes); }
};

// A connected descriptor: TCP, a pty's device side, a socketpair end.
std::unique_ptr<Transport> fd_transport(int fd);
// The far end of corlane's in-memory test pair (the host holds the Q_io).
std::unique_ptr<Transport> pair_transport(Q_io_pair_t *peer);
// TLS over a connected descriptor (server side with cert/key, else client).
std::unique_ptr<Transport> tls_transport(int fd, bool server, const std::string &cert, const std::string &key,
                                         std::string &err);

// A TCP listener on host:port (port 0 picks one).
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    ~Listener();
};
std::unique_ptr<Listener> tcp_listen(const std::string &host, uint16_t port, std::string &err);
// Waits for one connection; -1 on error.
int tcp_accept(Listener &l);
int tcp_connect(const std::string &host, uint16_t port, std::string &err);

// The device side of a new pseudo-terminal, raw mode; path is the side the
// host opens as its serial port.
struct Pty {
    int master = -1;
    int keep = -1; // our own descriptor of the host's side
    std::string path;
};
bool open_pty(Pty &pty, std::string &err);

// Bytes carried in USB HID reports: 0x02, a length byte, the bytes, zeros
// to the report size.  host_out: the size of the reports the host writes;
// host_in: the size of those it reads.
std::unique_ptr<Transport> hid_transport(std::unique_ptr<Transport> inner, size_t host_in, size_t host_out);

// ---- codecs: bytes to messages and back ----
struct Msg {
    enum Kind { DATA, ACK, NAK, BAD } kind = DATA;
    std::string payload; // DATA: the frame's payload
    std::string wire;    // the bytes as they crossed
};

class Codec {
  public:
    virtual ~Codec() = default;
    virtual const char *name() const = 0;
    virtual void feed(const std::string &bytes) = 0;
    virtual bool next(Msg &out) = 0;
    virtual std::string encode(const std::string &payload) const = 0;
    // Whether DATA is answered with ACK and BAD with NAK.
    virtual bool acknowledges() const = 0;
    virtual std::string ack(bool positive) const = 0;
    // A broken copy of wire: flip one data byte, or spoil the check value.
    virtual std::string garble(const std::string &wire, bool check) const = 0;
    // Whether payloads are bytes rather than text: a record then carries
    // them as hex only.
    virtual bool binary() const { return false; }
    // Takes a message apart for its record: adds its own members to the
    // record object in place of "data" or "hex"; false records it whole.
    virtual bool describe(const std::string & /*payload*/, Q_json_t * /*record*/) const { return false; }
};

// STX data ETX LRC frames (LRC over data and ETX), ACK 0x06 / NAK 0x15.
std::unique_ptr<Codec> stx_codec();
// No framing: every read is one message, of any bytes.
std::unique_ptr<Codec> raw_codec();
// ID TECH NGA frames (binary payloads, no link acknowledgement).
std::unique_ptr<Codec> nga_codec();
// By name ("stx", "raw"); NULL for an unknown one.
std::unique_ptr<Codec> make_codec(const std::string &name);

// ---- faults and script steps ----
struct Faults {
    bool drop = false;          // the message is lost (not sent, or not seen)
    bool duplicate = false;     // sent twice
    int garble = 0;             // 1 flip a byte, 2 a bad check value
    int64_t delay_ms = 0;       // held back
    size_t split = 0;           // written in chunks of this many bytes ...
    int64_t split_pause_ms = 0; // ... with this pause between them
    bool disconnect = false;    // the terminal hangs up after this step
    bool silent = false;        // the terminal answers nothing from here on
    std::string prefix;         // bytes written just before it, in the same write
};

struct Step {
    enum Op { EXPECT, SEND, WAIT } op = EXPECT;
    std::string data;    // EXPECT exact payload / SEND payload
    std::string pattern; // EXPECT by regular expression (whole payload)
    int64_t wait_ms = 0;
    Faults faults;
};
using Script = std::vector<Step>;

// Reads {"codec": "stx", "steps": [...]}; false with the reason in err.
bool load_script(const std::string &path, std::string &codec, Script &out, std::string &err);
bool parse_script(const std::string &json, std::string &codec, Script &out, std::string &err);

// ---- recording: one JSON line per message ----
// A message of a text codec is its "data"; a message of a binary codec is
// its "hex" in place of it, every byte as it was.
class Recorder {
  public:
    explicit Recorder(FILE *out);
    void record(const char *dir, const Msg &m, bool binary = false);
    // A message as its codec describes it.
    void record(const char *dir, const Msg &m, const Codec &codec);
    void note(const char *dir, const std::string &text);

  private:
    Q_json_t *start(const char *dir);
    void write(Q_json_t *o);
    FILE *out_;
    int64_t start_;
};

// ---- profiles ----

// How a terminal's bytes reach the host: a byte stream (TCP, TLS, a serial
// line), USB HID reports of report_size bytes, a Bluetooth classic link or
// an iOS accessory session (both byte streams to the terminal).
struct Link {
    enum Kind { STREAM, HID, BT, MFI } kind = STREAM;
    size_t report_size = 64;
};

// A profile's JSON text (comments allowed) as a document; null with
// "what at line N" in err when it does not read.
using Json = std::unique_ptr<Q_json_t, void (*)(Q_json_t *)>;
Json read_profile_json(const std::string &json, std::string &err);

// Reads the members of profile objects; the first fault found is kept in
// err as "where: what".
class ProfileReader {
  public:
    explicit ProfileReader(std::string &err) : err_(err) {}
    bool fail(const std::string &where, const std::string &what);
    // Each reads the member key of o when it is there, else leaves into.
    bool str(Q_json_t *o, const char *key, const std::string &where, std::string &into);
    bool integer(Q_json_t *o, const char *key, const std::string &where, int64_t &into); // zero or more
    bool boolean(Q_json_t *o, const char *key, const std::string &where, bool &into);
    // An object of strings into a map.
    bool texts(Q_json_t *o, const char *key, const std::string &where,
               std::map<std::string, std::string> &into);
    // Refuses members not named in keys: a misspelt key would otherwise
    // leave the terminal quietly as it was.
    bool only(Q_json_t *o, const std::string &where, std::initializer_list<const char *> keys);

  private:
    std::string &err_;
};

// ---- session ----
class Session;

// What drives a session: the script player or a behaviour module.
class Handler {
  public:
    virtual ~Handler() = default;
    // The codec the terminal speaks when the program is not told another.
    virtual const char *codec() const { return "stx"; }
    // Reads the module's own members of a profile (the link members are
    // taken out before); false with "where: what" kept by the reader.  A
    // module without members refuses every one.
    virtual bool configure(Q_json_t *profile, ProfileReader &r);
    // The terminal's bytes in its family's USB HID reports.
    virtual std::unique_ptr<Transport> hid_link(std::unique_ptr<Transport> inner, size_t report_size);
    // A link the terminal made itself (the program's --connect): a family
    // whose terminals frame such links differently wraps it; by default it
    // is used as it is.
    virtual std::unique_ptr<Transport> dial_link(std::unique_ptr<Transport> inner);
    // A link to the host came up or went down.
    virtual void on_link(bool /*up*/) {}
    const Link &link() const { return link_; }
    void set_link(const Link &l) { link_ = l; }
    // Until this monotonic time the terminal is away (rebooting): no link
    // is served before it.
    int64_t down_until() const { return down_until_.load(); }
    virtual void start(Session &) {}
    // A message from the host.  Answers the faults that apply to its
    // acknowledgement (NULL: a plain ACK).
    virtual const Faults *on_message(Session &, const Msg &) = 0;
    // The host acknowledged a frame of the terminal.
    virtual void on_ack(Session &) {}
    // The link is a serial line (a pty) rather than TCP; the program says.
    bool serial_line() const { return serial_line_; }
    void set_serial_line(bool serial) { serial_line_ = serial; }
    virtual void on_timer(Session &) {}
    virtual bool failed() const { return false; }
    virtual std::string failure() const { return ""; }
    // What the handler keeps, as a JSON object (empty: nothing).
    virtual std::string state() { return ""; }

  protected:
    // The terminal goes away for ms (a reboot).
    void away(int64_t ms);

  private:
    Link link_;
    bool serial_line_ = false;
    std::atomic<int64_t> down_until_{0};
};

// Reads a profile for a terminal: the link members every profile may have
// ("link", and "report_size" for "hid"), then the module's own.  False with
// "where: what" in err.
bool read_profile(const std::string &path, Handler &h, std::string &err);
bool apply_profile(const std::string &json, Handler &h, std::string &err);

class Session {
  public:
    Session(Transport &t, Codec &c, Handler &h, Recorder *rec);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    // Sends one message (payload framed by the codec) with its faults.
    void send(const std::string &payload, const Faults &f);
    // Sends bytes as they are (ACK/NAK) with faults.
    void send_raw(const std::string &bytes, const Faults &f, const char *what);
    void after(int64_t ms); // calls the handler's on_timer once
    void hang_up(int64_t delay_ms);
    void set_silent() { silent_ = true; }
    Codec &codec() { return codec_; }
    // Runs until the stream closes, stop() is set or the handler failed.
    void run(const std::function<bool()> &stop);
    // One pass: read what is there, write what is due.  Answers false once
    // the stream closed.  wait_ms bounds the poll.
    bool pump(int wait_ms);
    bool closed() const { return closed_; }

  private:
    struct Out {
        int64_t due;
        std::string bytes;
        bool hang_up;
        bool starts = true; // false for the later pieces of a split write
        uint64_t label = 0; // the transport's answer label when it was made
    };
    void queue(int64_t delay, std::string bytes, bool hang, bool starts = true);
    void flush();
    void take(const std::string &bytes);
    int64_t next_due() const;

    Transport &t_;
    Codec &codec_;
    Handler &h_;
    Recorder *rec_;
    std::deque<Out> out_;
    int64_t last_due_ = 0;
    int64_t timer_due_ = -1;
    std::string last_frame_;
    bool silent_ = false;
    bool closed_ = false;
    // Readable once the clock was moved by hand (a test's manual clock):
    // what is due is then looked at again at once.
    int clock_fd_ = -1;
    int clock_watch_ = -1;
};

// The script player: steps in order; a mismatch fails with the step, the
// expected and the received bytes in hex.
class Player : public Handler {
  public:
    explicit Player(Script s) : steps_(std::move(s)) {}
    void start(Session &s) override;
    const Faults *on_message(Session &s, const Msg &m) override;
    void on_timer(Session &s) override;
    bool failed() const override { return !failure_.empty(); }
    std::string failure() const override { return failure_; }
    bool done() const { return idx_ >= steps_.size(); }
    size_t step() const { return idx_; }

  private:
    void advance(Session &s);
    Script steps_;
    size_t idx_ = 0;
    bool waiting_ = false;
    std::string failure_;
    std::string last_taken_;
    Faults ack_faults_;
};

// Behaviour modules by the program's --type ("echo", "rba", "upp", ...),
// each as the program runs it without a profile; NULL for an unknown one.
std::unique_ptr<Handler> make_behaviour(const std::string &name);

// ---- runner ----

// Serves a terminal on its own thread, one link after the other: next()
// gives the next link (null ends the runner).  After a link drops it waits
// until the terminal is back before asking for the next.  A source waits
// for its link without waking up until it comes or the runner is stopped.
class Runner {
  public:
    using Source = std::function<std::unique_ptr<Transport>(const std::atomic<bool> &stop)>;
    struct Options {
        Handler *terminal = nullptr; // the terminal, kept from one link to the next ...
        // ... or a handler of its own for each link (a script plays once per link)
        std::function<std::unique_ptr<Handler>()> fresh;
        std::string codec;       // empty: the handler's own
        Recorder *rec = nullptr; // records every message
        bool once = false;       // ends after the first link
        // A handler that failed, with its reason (the record has it as "fail").
        std::function<void(const std::string &)> failed;
        // Called on the runner's thread as it ends, done() already true.
        std::function<void()> ended;
    };
    Runner(Handler &h, Source next);
    Runner(Source next, Options o);
    ~Runner();
    void stop();
    // Whether it ended by itself (the source ran dry, or its one link ended).
    bool done() const { return done_; }
    int links() const { return links_; }
    // For a source: waits ms, less when the runner whose thread calls it
    // is stopped meanwhile (off a runner's thread, all of ms).
    static void pause(int ms);
    // On a runner's thread, the descriptor that polls readable once the
    // runner is stopped; -1 elsewhere.
    static int stop_fd();

  private:
    void run();
    Source next_;
    Options o_;
    int wake_ = -1; // readable once stop() was called
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> links_{0};
    std::thread th_;
};

// Link sources: connections accepted on a listener (wrap, when given,
// makes each accepted descriptor a transport; null skips it); connections
// made to a host's port (a terminal that connects in); one fixed link; and
// the device side of a pseudo-terminal, served again after each drop (a
// serial line is never hung up: what came in meanwhile is dropped).
using Wrap = std::function<std::unique_ptr<Transport>(int fd)>;
Runner::Source accept_links(Listener &l, Wrap wrap = nullptr);
Runner::Source connect_links(const std::string &host, uint16_t port);
Runner::Source one_link(std::unique_ptr<Transport> t);
Runner::Source pty_links(const Pty &pty);

} // namespace termsim

#endif
