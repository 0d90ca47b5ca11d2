package main

import (
	"context"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"strconv"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const (
	headerSize    = 48
	kindFile      = 0x10
	directionPush = 1
	directionPull = 2
	headerFlags   = 1
	chunk         = 256 * 1024
	idleTimeout   = 30 * time.Second
	replyTimeout  = 60 * time.Second
	// What a pushed file is given, so that a test can check both arrived.
	pushMode  = 0o640
	pushMTime = 1700000000123
)

// One terminal as PTY_LIST shows it.
type pty struct {
	id                               int64
	cwd, state, controller, clientID string
}

// agent holds the terminals: two that another client left behind, and the
// echo terminals that clients create.
type agent struct {
	mu   sync.Mutex
	ptys []pty
}

func newAgent() *agent {
	return &agent{ptys: []pty{
		{1, "/srv/build", "running", "ctl-7", "3f2a9c1e-77aa-4e0b-9d6f-0123456789ab"},
		{12, "/srv", "exited", "", ""},
	}}
}

func (a *agent) list() []map[string]interface{} {
	a.mu.Lock()
	defer a.mu.Unlock()
	out := []map[string]interface{}{}
	for _, t := range a.ptys {
		m := map[string]interface{}{
			"pty_id": t.id, "cwd": t.cwd, "state": t.state, "controller_id": t.controller,
		}
		if t.clientID != "" {
			m["client_id"] = t.clientID
		}
		out = append(out, m)
	}
	return out
}

// create starts an echo terminal, ending those that run in its directory.
func (a *agent) create(t pty) {
	a.mu.Lock()
	defer a.mu.Unlock()
	for i := range a.ptys {
		if a.ptys[i].cwd == t.cwd && a.ptys[i].state == "running" {
			a.ptys[i].state = "exited"
		}
	}
	a.ptys = append(a.ptys, t)
}

func (a *agent) running(id int64) bool {
	a.mu.Lock()
	defer a.mu.Unlock()
	for _, t := range a.ptys {
		if t.id == id && t.state == "running" {
			return true
		}
	}
	return false
}

// integer reads a JSON integer, also one written as a string.
func integer(v interface{}) (int64, bool) {
	switch n := v.(type) {
	case json.Number:
		i, err := strconv.ParseInt(string(n), 10, 64)
		return i, err == nil
	case string:
		i, err := strconv.ParseInt(strings.TrimSpace(n), 10, 64)
		return i, err == nil
	}
	return 0, false
}

func (p *peer) createPTY(m map[string]interface{}) {
	id, _ := integer(m["pty_id"])
	cwd, _ := m["cwd"].(string)
	client, _ := m["client_id"].(string)
	p.mu.Lock()
	seat := p.seat
	p.mu.Unlock()
	p.s.agent.create(pty{id, cwd, "running", seat, client})
	p.s.out.emit("pty_created", map[string]interface{}{"pty_id": id, "cwd": cwd, "client_id": client})
	p.ptyData(id, []byte(fmt.Sprintf("interop echo terminal %d in %s\r\n", id, cwd)))
}

// input echoes what was typed, with a new line for each carriage return.
func (p *peer) input(m map[string]interface{}) {
	id, _ := integer(m["pty_id"])
	text, _ := m["data"].(string)
	data, err := base64.StdEncoding.DecodeString(text)
	if err != nil || !p.s.agent.running(id) {
		return
	}
	p.ptyData(id, []byte(strings.ReplaceAll(string(data), "\r", "\r\n")))
}

func (p *peer) ptyData(id int64, data []byte) {
	p.send(map[string]interface{}{
		"type": "PTY_DATA", "pty_id": id, "data": base64.StdEncoding.EncodeToString(data),
	})
}

// header is the 48 bytes that open every data stream.
type header struct {
	kind, direction, flags byte
	requestID              [16]byte
	offset, length         uint64
}

func parseHeader(b []byte) (header, error) {
	var h header
	if len(b) != headerSize {
		return h, errors.New("CVDS header must be 48 bytes")
	}
	if string(b[0:4]) != "CVDS" || b[4] != 1 {
		return h, errors.New("invalid CVDS magic/version")
	}
	for _, r := range b[40:48] {
		if r != 0 {
			return h, errors.New("non-zero CVDS reserved field")
		}
	}
	h.kind, h.direction, h.flags = b[5], b[6], b[7]
	copy(h.requestID[:], b[8:24])
	h.offset = binary.BigEndian.Uint64(b[24:32])
	h.length = binary.BigEndian.Uint64(b[32:40])
	switch {
	case h.kind != kindFile:
		return h, errors.New("unsupported CVDS kind")
	case h.direction != directionPush && h.direction != directionPull:
		return h, errors.New("invalid CVDS direction")
	case h.flags != headerFlags:
		return h, errors.New("invalid CVDS flags")
	case h.requestID == [16]byte{}:
		return h, errors.New("invalid request UUID")
	case h.offset != 0:
		return h, errors.New("non-zero v1 offset")
	}
	return h, nil
}

func (h header) marshal() []byte {
	b := make([]byte, headerSize)
	copy(b, "CVDS")
	b[4], b[5], b[6], b[7] = 1, h.kind, h.direction, h.flags
	copy(b[8:24], h.requestID[:])
	binary.BigEndian.PutUint64(b[24:32], h.offset)
	binary.BigEndian.PutUint64(b[32:40], h.length)
	return b
}

func uuidText(b [16]byte) string {
	s := hex.EncodeToString(b[:])
	return s[0:8] + "-" + s[8:12] + "-" + s[12:16] + "-" + s[16:20] + "-" + s[20:32]
}

func parseUUID(s string) ([16]byte, error) {
	var b [16]byte
	if len(s) != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' ||
		strings.ToLower(s) != s {
		return b, fmt.Errorf("request id %q is not a canonical UUID", s)
	}
	raw, err := hex.DecodeString(strings.ReplaceAll(s, "-", ""))
	if err != nil {
		return b, fmt.Errorf("request id %q is not a canonical UUID", s)
	}
	copy(b[:], raw)
	return b, nil
}

func newUUID() string {
	var b [16]byte
	rand.Read(b[:])
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	return uuidText(b)
}

// The content of every stream and file this server sends, the same as the
// tests' own: byte i is byte i%8 (little-endian) of the (i/8)th output of
// splitmix64, so that no two blocks are alike.
func mix(x uint64) uint64 {
	z := (x + 1) * 0x9e3779b97f4a7c15
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9
	z = (z ^ (z >> 27)) * 0x94d049bb133111eb
	return z ^ (z >> 31)
}

func fill(buf []byte, offset uint64) {
	for i := 0; i < len(buf); {
		at := offset + uint64(i)
		w := mix(at / 8)
		for j := at % 8; j < 8 && i < len(buf); j++ {
			buf[i] = byte(w >> (8 * j))
			i++
		}
	}
}

func contentDigest(size int64) string {
	h := sha256.New()
	buf := make([]byte, chunk)
	for at := int64(0); at < size; {
		n := int64(len(buf))
		if size-at < n {
			n = size - at
		}
		fill(buf[:n], uint64(at))
		h.Write(buf[:n])
		at += n
	}
	return hex.EncodeToString(h.Sum(nil))
}

// writeContent writes the header and then size bytes of content, and ends
// the stream.
func writeContent(st quic.SendStream, h header) error {
	st.SetWriteDeadline(time.Now().Add(idleTimeout))
	if _, err := st.Write(h.marshal()); err != nil {
		return err
	}
	buf := make([]byte, chunk)
	for at := uint64(0); at < h.length; {
		n := uint64(len(buf))
		if h.length-at < n {
			n = h.length - at
		}
		fill(buf[:n], at)
		st.SetWriteDeadline(time.Now().Add(idleTimeout))
		if _, err := st.Write(buf[:n]); err != nil {
			return err
		}
		at += n
	}
	return st.Close()
}

// readDigest reads a stream to its end and returns how many bytes came and
// their SHA-256; a silence of idleTimeout fails it.
func readDigest(st quic.ReceiveStream) (int64, string, error) {
	h := sha256.New()
	buf := make([]byte, chunk)
	var n int64
	for {
		st.SetReadDeadline(time.Now().Add(idleTimeout))
		k, err := st.Read(buf)
		h.Write(buf[:k])
		n += int64(k)
		if err == io.EOF {
			return n, hex.EncodeToString(h.Sum(nil)), nil
		}
		if err != nil {
			return n, "", err
		}
	}
}

// dataStream serves a stream the client opened: a pulled file goes to the
// pull that waits for it; any other is read to its end and its digest sent
// back on the control stream.
func (p *peer) dataStream(st quic.Stream) {
	st.SetReadDeadline(time.Now().Add(5 * time.Second))
	raw := make([]byte, headerSize)
	_, err := io.ReadFull(st, raw)
	var h header
	if err == nil {
		h, err = parseHeader(raw)
	}
	if err != nil {
		p.s.out.emit("stream_refused", map[string]interface{}{"error": err.Error()})
		p.send(map[string]interface{}{"type": "interop_stream_error", "error": err.Error()})
		st.CancelRead(streamRefused)
		st.CancelWrite(streamRefused)
		return
	}
	id := uuidText(h.requestID)
	p.mu.Lock()
	pull := p.pulls[id]
	delete(p.pulls, id)
	p.mu.Unlock()
	if pull != nil {
		pull <- incoming{st, h}
		return
	}
	n, sum, err := readDigest(st)
	reply := map[string]interface{}{
		"type": "interop_received", "request_id": id, "direction": h.direction,
		"length": h.length, "size": n, "sha256": sum,
	}
	if err != nil {
		reply["error"] = err.Error()
	}
	st.Close()
	p.s.out.emit("stream_received", reply)
	p.send(reply)
}

// sendStream answers "interop_send": a stream of this server's own, with a
// header of direction 2 and size bytes of content, then "interop_sent" with
// their digest.
func (p *peer) sendStream(m map[string]interface{}) {
	id, _ := m["request_id"].(string)
	size, ok := integer(m["size"])
	reply := map[string]interface{}{"type": "interop_sent", "request_id": id, "size": size}
	fail := func(err error) {
		reply["error"] = err.Error()
		p.send(reply)
	}
	raw, err := parseUUID(id)
	if err != nil {
		fail(err)
		return
	}
	if !ok || size < 0 {
		fail(errors.New("size must be a non-negative integer"))
		return
	}
	ctx, cancel := context.WithTimeout(p.qc.Context(), 10*time.Second)
	defer cancel()
	st, err := p.qc.OpenStreamSync(ctx)
	if err != nil {
		fail(err)
		return
	}
	h := header{kind: kindFile, direction: directionPull, flags: headerFlags, requestID: raw,
		length: uint64(size)}
	if err := writeContent(st, h); err != nil {
		fail(err)
		return
	}
	st.CancelRead(0)
	reply["sha256"] = contentDigest(size)
	p.send(reply)
}

// expect registers a request id whose file answers the caller waits for.
func (p *peer) expect(id string) chan map[string]interface{} {
	ch := make(chan map[string]interface{}, 4)
	p.mu.Lock()
	defer p.mu.Unlock()
	p.replies[id] = ch
	return ch
}

func (p *peer) forget(id string) {
	p.mu.Lock()
	defer p.mu.Unlock()
	delete(p.replies, id)
	delete(p.pulls, id)
}

// reply waits for the client's next answer to a request, which must be of
// type want.
func (p *peer) reply(ch chan map[string]interface{}, want string) (map[string]interface{}, error) {
	select {
	case m := <-ch:
		if t, _ := m["type"].(string); t != want {
			code, _ := m["code"].(string)
			msg, _ := m["message"].(string)
			return m, fmt.Errorf("%s instead of %s: %s %s", t, want, code, msg)
		}
		return m, nil
	case <-time.After(replyTimeout):
		return nil, fmt.Errorf("no %s within %v", want, replyTimeout)
	case <-p.qc.Context().Done():
		return nil, errors.New("connection closed")
	}
}

// exerciseTools acts as the Agent on a tools connection: a push into the
// client's file root, then a pull out of it.
func (p *peer) exerciseTools() {
	if p.s.opts.pushPath != "" {
		p.s.out.emit("push", p.pushFile())
	}
	if p.s.opts.pullPath != "" {
		p.s.out.emit("pull", p.pullFile())
	}
}

func failure(id string, err error) map[string]interface{} {
	return map[string]interface{}{"ok": false, "request_id": id, "error": err.Error()}
}

func (p *peer) pushFile() map[string]interface{} {
	id := newUUID()
	raw, _ := parseUUID(id)
	size := p.s.opts.pushSize
	sum := contentDigest(size)
	replies := p.expect(id)
	defer p.forget(id)
	p.send(map[string]interface{}{
		"type": "file_offer", "request_id": id, "source_id": p.s.opts.machine,
		"direction": "push", "path": p.s.opts.pushPath, "size": size, "sha256": sum,
		"mode": pushMode, "mtime_ms": pushMTime,
	})
	if _, err := p.reply(replies, "file_accept"); err != nil {
		return failure(id, err)
	}
	ctx, cancel := context.WithTimeout(p.qc.Context(), 10*time.Second)
	defer cancel()
	st, err := p.qc.OpenStreamSync(ctx)
	if err != nil {
		return failure(id, err)
	}
	h := header{kind: kindFile, direction: directionPush, flags: headerFlags, requestID: raw,
		length: uint64(size)}
	if err := writeContent(st, h); err != nil {
		return failure(id, err)
	}
	st.CancelRead(0)
	done, err := p.reply(replies, "file_complete")
	if err != nil {
		return failure(id, err)
	}
	gotSize, _ := integer(done["size"])
	gotSum, _ := done["sha256"].(string)
	if gotSize != size || gotSum != sum {
		return failure(id, fmt.Errorf("file_complete says %d bytes %s, sent %d bytes %s",
			gotSize, gotSum, size, sum))
	}
	return map[string]interface{}{"ok": true, "request_id": id, "size": size, "sha256": sum,
		"mode": pushMode, "mtime_ms": pushMTime}
}

func (p *peer) pullFile() map[string]interface{} {
	id := newUUID()
	replies := p.expect(id)
	streams := make(chan incoming, 1)
	p.mu.Lock()
	p.pulls[id] = streams
	p.mu.Unlock()
	defer p.forget(id)
	p.send(map[string]interface{}{
		"type": "file_offer", "request_id": id, "source_id": p.s.opts.machine,
		"direction": "pull", "path": p.s.opts.pullPath,
	})
	accept, err := p.reply(replies, "file_accept")
	if err != nil {
		return failure(id, err)
	}
	size, _ := integer(accept["size"])
	sum, _ := accept["sha256"].(string)
	var in incoming
	select {
	case in = <-streams:
	case <-time.After(replyTimeout):
		return failure(id, fmt.Errorf("no data stream within %v", replyTimeout))
	case <-p.qc.Context().Done():
		return failure(id, errors.New("connection closed"))
	}
	defer in.stream.Close()
	if in.hdr.direction != directionPull || in.hdr.length != uint64(size) {
		in.stream.CancelRead(streamRefused)
		return failure(id, fmt.Errorf("stream header: direction %d, length %d; accepted %d bytes",
			in.hdr.direction, in.hdr.length, size))
	}
	n, got, err := readDigest(in.stream)
	if err != nil {
		return failure(id, err)
	}
	if n != size || got != sum {
		return failure(id, fmt.Errorf("received %d bytes %s, accepted %d bytes %s", n, got, size, sum))
	}
	p.send(map[string]interface{}{"type": "file_complete", "request_id": id, "size": size,
		"sha256": sum})
	mode, _ := integer(accept["mode"])
	mtime, _ := integer(accept["mtime_ms"])
	return map[string]interface{}{"ok": true, "request_id": id, "size": size, "sha256": sum,
		"mode": mode, "mtime_ms": mtime}
}
