// A Relay with an Agent behind it, on quic-go: an independent QUIC stack
// that the client's interop tests dial. It speaks enough of the control
// protocol for the client to pair, list and attach to a terminal, measure
// round trips and move data streams, and as the Agent it pushes a file to
// and pulls one from a tools connection. What it sees goes to standard
// output as one JSON object per line, for the test that runs it.
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"regexp"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

const (
	alpn           = "corvane-ctrl"
	maxControlLine = 524288 + 1 // JSON and its line feed
	writeTimeout   = 10 * time.Second
	streamRefused  = 0x101
)

var serverName = regexp.MustCompile(`^ctrl-([0-9]{6})$`)

type options struct {
	listen, cert, key, code, machine, home string
	pushPath                               string
	pushSize                               int64
	pullPath                               string
	retry                                  bool
	idle                                   time.Duration
}

type server struct {
	opts    options
	out     *events
	agent   *agent
	tracer  *keyTracer
	toolsGo sync.Once
}

// events writes one JSON object per line to standard output.
type events struct {
	mu sync.Mutex
	w  io.Writer
}

func (e *events) emit(kind string, fields map[string]interface{}) {
	m := map[string]interface{}{"event": kind}
	for k, v := range fields {
		m[k] = v
	}
	line, _ := json.Marshal(m)
	e.mu.Lock()
	defer e.mu.Unlock()
	fmt.Fprintf(e.w, "%s\n", line)
}

func main() {
	var o options
	flag.StringVar(&o.listen, "listen", "127.0.0.1:0", "UDP address to listen on")
	flag.StringVar(&o.cert, "cert", "", "PEM certificate chain of the server")
	flag.StringVar(&o.key, "key", "", "PEM private key of the certificate")
	flag.StringVar(&o.code, "code", "123456", "the only pairing code served")
	flag.StringVar(&o.machine, "machine", "interop-machine", "the Agent's machine id")
	flag.StringVar(&o.home, "home", "/home/interop", "the Agent user's home directory")
	flag.StringVar(&o.pushPath, "push", "", "tools connection: push a file to this path")
	flag.Int64Var(&o.pushSize, "push-size", 0, "bytes of the pushed file")
	flag.StringVar(&o.pullPath, "pull", "", "tools connection: pull the file at this path")
	flag.BoolVar(&o.retry, "retry", false, "make every client prove its address with a Retry")
	flag.DurationVar(&o.idle, "idle", 0, "idle timeout to announce (0: quic-go's 30 s)")
	flag.Parse()

	out := &events{w: os.Stdout}
	s := &server{opts: o, out: out, agent: newAgent(),
		tracer: &keyTracer{out: out, conns: map[uint64]*keyUpdates{}}}
	if err := s.run(); err != nil {
		s.out.emit("fatal", map[string]interface{}{"error": err.Error()})
		os.Exit(1)
	}
}

func (s *server) run() error {
	cert, err := tls.LoadX509KeyPair(s.opts.cert, s.opts.key)
	if err != nil {
		return err
	}
	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{alpn},
		MinVersion:   tls.VersionTLS13,
		// The pairing code travels in the server name; anything else is
		// refused before the handshake completes.
		GetConfigForClient: func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
			if !serverName.MatchString(hello.ServerName) {
				s.out.emit("refused", map[string]interface{}{"server_name": hello.ServerName})
				return nil, fmt.Errorf("server name %q is not ctrl- and six digits", hello.ServerName)
			}
			return nil, nil
		},
	}
	conf := &quic.Config{Tracer: s.tracer, MaxIdleTimeout: s.opts.idle}
	if s.opts.retry {
		conf.RequireAddressValidation = func(net.Addr) bool { return true }
	}
	ln, err := quic.ListenAddr(s.opts.listen, tlsConf, conf)
	if err != nil {
		return err
	}
	s.out.emit("listening", map[string]interface{}{"addr": ln.Addr().String()})
	for {
		qc, err := ln.Accept(context.Background())
		if err != nil {
			return err
		}
		go s.serve(qc)
	}
}

// peer is one client connection.
type peer struct {
	s    *server
	qc   quic.Connection
	code string // from the server name

	wmu  sync.Mutex
	ctrl quic.Stream

	mu      sync.Mutex
	paired  bool
	tools   bool
	seat    string
	replies map[string]chan map[string]interface{} // request id: the client's file answers
	pulls   map[string]chan incoming               // request id: a pulled file's stream
}

// incoming is a data stream the client opened, with its parsed header.
type incoming struct {
	stream quic.Stream
	hdr    header
}

func (s *server) serve(qc quic.Connection) {
	state := qc.ConnectionState()
	p := &peer{
		s:       s,
		qc:      qc,
		replies: map[string]chan map[string]interface{}{},
		pulls:   map[string]chan incoming{},
	}
	if m := serverName.FindStringSubmatch(state.TLS.ServerName); m != nil {
		p.code = m[1]
	}
	s.out.emit("connected", map[string]interface{}{
		"remote": qc.RemoteAddr().String(), "server_name": state.TLS.ServerName,
		"alpn": state.TLS.NegotiatedProtocol, "tls_version": state.TLS.Version,
	})
	ctx := qc.Context()
	// The first bidirectional stream the client opens is the control stream.
	ctrl, err := qc.AcceptStream(ctx)
	if err != nil {
		s.closed(qc, err)
		return
	}
	if ctrl.StreamID() != 0 {
		s.out.emit("protocol_error", map[string]interface{}{"error": "first stream is not stream 0"})
	}
	p.ctrl = ctrl
	go p.control()
	for {
		st, err := qc.AcceptStream(ctx)
		if err != nil {
			s.closed(qc, err)
			return
		}
		go p.dataStream(st)
	}
}

// closed reports how a connection ended, and how often its keys were
// updated on the way.
func (s *server) closed(qc quic.Connection, err error) {
	f := map[string]interface{}{"error": err.Error()}
	var app *quic.ApplicationError
	if errors.As(err, &app) {
		f["remote"] = app.Remote
		f["code"] = uint64(app.ErrorCode)
		f["reason"] = app.ErrorMessage
	}
	if k := s.tracer.of(qc); k != nil {
		local, remote := k.counts()
		f["key_updates_local"] = local
		f["key_updates_remote"] = remote
	}
	s.out.emit("closed", f)
}

func connectionEnded(err error) bool {
	var app *quic.ApplicationError
	var transport *quic.TransportError
	var idle *quic.IdleTimeoutError
	var reset *quic.StatelessResetError
	return errors.As(err, &app) || errors.As(err, &transport) || errors.As(err, &idle) ||
		errors.As(err, &reset)
}

// send writes one control message as one line, whole.
func (p *peer) send(m map[string]interface{}) error {
	line, err := json.Marshal(m)
	if err != nil {
		return err
	}
	p.wmu.Lock()
	defer p.wmu.Unlock()
	p.ctrl.SetWriteDeadline(time.Now().Add(writeTimeout))
	_, err = p.ctrl.Write(append(line, '\n'))
	return err
}

// readLine reads one control line of at most maxControlLine bytes.
func readLine(r *bufio.Reader) ([]byte, error) {
	var line []byte
	for {
		piece, err := r.ReadSlice('\n')
		line = append(line, piece...)
		if len(line) > maxControlLine {
			return nil, errors.New("control message exceeds 512 KiB")
		}
		if err == nil {
			return line, nil
		}
		if err != bufio.ErrBufferFull {
			return nil, err
		}
	}
}

func (p *peer) control() {
	r := bufio.NewReaderSize(p.ctrl, 64*1024)
	for {
		line, err := readLine(r)
		if err != nil {
			// The end of the connection ends the control stream too; that
			// is reported as "closed".
			if err != io.EOF && !connectionEnded(err) {
				p.s.out.emit("control_error", map[string]interface{}{"error": err.Error()})
			}
			return
		}
		dec := json.NewDecoder(strings.NewReader(string(line)))
		dec.UseNumber()
		var m map[string]interface{}
		if err := dec.Decode(&m); err != nil {
			p.s.out.emit("protocol_error", map[string]interface{}{"error": err.Error()})
			p.qc.CloseWithError(0x1, "invalid control message")
			return
		}
		typ, _ := m["type"].(string)
		p.mu.Lock()
		paired := p.paired
		p.mu.Unlock()
		if !paired {
			if typ == "pair" {
				p.pair(m)
			}
			continue
		}
		p.handle(typ, m)
	}
}

func (p *peer) pair(m map[string]interface{}) {
	code, _ := m["code"].(string)
	ver, _ := m["proto_ver"].(string)
	seat, _ := m["client_id"].(string)
	nickname, _ := m["nickname"].(string)
	var caps []string
	if list, ok := m["capabilities"].([]interface{}); ok {
		for _, c := range list {
			if s, ok := c.(string); ok {
				caps = append(caps, s)
			}
		}
	}
	if p.code != p.s.opts.code || code != p.code {
		p.s.out.emit("pair_refused", map[string]interface{}{"code": code, "server_name_code": p.code})
		p.send(map[string]interface{}{"type": "error", "msg": "invalid code"})
		return
	}
	if !strings.HasPrefix(ver, "2.") {
		p.send(map[string]interface{}{"type": "error", "msg": "version_mismatch"})
		return
	}
	tools := false
	for _, c := range caps {
		if c == "file.v1" {
			tools = true
		}
	}
	p.mu.Lock()
	p.paired, p.tools, p.seat = true, tools, seat
	p.mu.Unlock()
	p.send(map[string]interface{}{
		"type": "paired", "code": code, "home_dir": p.s.opts.home, "os": "linux",
		"machine_id": p.s.opts.machine,
	})
	p.s.out.emit("paired", map[string]interface{}{
		"tools": tools, "client_id": seat, "nickname": nickname, "capabilities": caps,
	})
	if tools && (p.s.opts.pushPath != "" || p.s.opts.pullPath != "") {
		p.s.toolsGo.Do(func() { go p.exerciseTools() })
	}
}

func (p *peer) handle(typ string, m map[string]interface{}) {
	switch typ {
	case "latency_ping":
		p.send(map[string]interface{}{"type": "latency_pong", "ts": m["ts"]})
	case "e2e_ping":
		p.send(map[string]interface{}{
			"type": "e2e_pong", "probe_id": m["probe_id"], "rtt_ver": 1,
			"agent_rtt_status": "ok", "agent_rtt_ms": 1, "agent_rtt_age_ms": 0,
		})
	case "LIST_PTY":
		p.send(map[string]interface{}{"type": "PTY_LIST", "ptys": p.s.agent.list()})
	case "CREATE_PTY":
		p.createPTY(m)
	case "INPUT":
		p.input(m)
	case "RESIZE":
	case "interop_echo":
		p.send(map[string]interface{}{"type": "interop_echo", "data": m["data"]})
	case "interop_send":
		go p.sendStream(m)
	case "file_accept", "file_complete", "file_error":
		id, _ := m["request_id"].(string)
		p.mu.Lock()
		ch := p.replies[id]
		p.mu.Unlock()
		if ch != nil {
			select {
			case ch <- m:
			default:
			}
		}
	}
}

// keyTracer counts each connection's key updates, so that a test learns
// that the client went through them.
type keyTracer struct {
	logging.NullTracer
	out   *events
	mu    sync.Mutex
	conns map[uint64]*keyUpdates
}

type keyUpdates struct {
	logging.NullConnectionTracer
	out           *events
	mu            sync.Mutex
	local, remote int
}

// ClosedConnection reports every end, also of a handshake that failed and
// so never reached Accept.
func (k *keyUpdates) ClosedConnection(err error) {
	k.out.emit("quic_closed", map[string]interface{}{"error": err.Error()})
}

func (t *keyTracer) TracerForConnection(ctx context.Context, _ logging.Perspective, _ logging.ConnectionID) logging.ConnectionTracer {
	k := &keyUpdates{out: t.out}
	id, _ := ctx.Value(quic.ConnectionTracingKey).(uint64)
	t.mu.Lock()
	defer t.mu.Unlock()
	t.conns[id] = k
	return k
}

func (t *keyTracer) of(qc quic.Connection) *keyUpdates {
	id, _ := qc.Context().Value(quic.ConnectionTracingKey).(uint64)
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.conns[id]
}

func (k *keyUpdates) UpdatedKey(_ logging.KeyPhase, remote bool) {
	k.mu.Lock()
	defer k.mu.Unlock()
	if remote {
		k.remote++
	} else {
		k.local++
	}
}

func (k *keyUpdates) counts() (int, int) {
	k.mu.Lock()
	defer k.mu.Unlock()
	return k.local, k.remote
}
