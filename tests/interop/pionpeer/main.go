// pionpeer is an independent WebRTC data-channel peer for interoperability tests. A test
// drives it as a child process through JSON lines: it writes commands and signaling messages
// to stdin and reads signaling messages and events from stdout. Diagnostics go to stderr.
//
// Signaling (both ways):
//
//	{"type":"offer","sdp":"..."}        remote offer in; an answer is produced
//	{"type":"answer","sdp":"..."}
//	{"type":"candidate","candidate":"candidate:...","sdpMid":"0","sdpMLineIndex":0}
//	{"type":"end"}                        end of candidates
//
// Commands (stdin only):
//
//	{"cmd":"offer"}                       create and emit an offer (open a channel first)
//	{"cmd":"restart"}                     create an ICE-restart offer
//	{"cmd":"open","label":L,"ordered":false,"max_retransmits":N,"protocol":P}
//	{"cmd":"mode","label":L,"mode":"msg|sink|echo","bytes":N}
//	                                      msg: report every message; sink: hash what arrives and
//	                                      report "received" once N bytes are in; echo: send back
//	                                      every message as it came. Applies to open and future
//	                                      channels with that label.
//	{"cmd":"send","label":L,"bytes":N,"chunk":C}   N random bytes in binary messages of C bytes
//	{"cmd":"sendmsg","label":L,"data_b64":B,"text":true}   one message
//	{"cmd":"report","label":L}
//	{"cmd":"close","label":L}
//	{"cmd":"quit"}
//
// Events (stdout): ready, mode {label,mode} (the mode is in force), ice {state}, pc {state}, datachannel {label,id,ordered,
// max_retransmits,max_packet_life_time,protocol}, open {label,id,local}, message {label,
// data_b64,text}, received {label,bytes,messages,sha256}, sent {label,bytes,sha256},
// report {...}, closed {label}, error {message}.
//
// The peer gathers loopback candidates only, uses no STUN server and no mDNS, and exits when
// stdin closes or its lifetime (-lifetime) ends.
package main

import (
	"bufio"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"hash"
	"io"
	"net"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/datachannel"
	"github.com/pion/ice/v2"
	"github.com/pion/logging"
	"github.com/pion/webrtc/v3"
)

type message struct {
	Type          string  `json:"type,omitempty"`
	SDP           string  `json:"sdp,omitempty"`
	Candidate     *string `json:"candidate,omitempty"`
	SDPMid        *string `json:"sdpMid,omitempty"`
	SDPMLineIndex *uint16 `json:"sdpMLineIndex,omitempty"`

	Cmd            string  `json:"cmd,omitempty"`
	Event          string  `json:"event,omitempty"`
	Label          string  `json:"label,omitempty"`
	Mode           string  `json:"mode,omitempty"`
	Bytes          *int64  `json:"bytes,omitempty"`
	Messages       *int64  `json:"messages,omitempty"`
	Chunk          int     `json:"chunk,omitempty"`
	DataB64        *string `json:"data_b64,omitempty"`
	Text           *bool   `json:"text,omitempty"`
	SHA256         string  `json:"sha256,omitempty"`
	State          string  `json:"state,omitempty"`
	ID             *uint16 `json:"id,omitempty"`
	Local          *bool   `json:"local,omitempty"`
	Ordered        *bool   `json:"ordered,omitempty"`
	MaxRetransmits *uint16 `json:"max_retransmits,omitempty"`
	MaxLifeTime    *uint16 `json:"max_packet_life_time,omitempty"`
	Protocol       *string `json:"protocol,omitempty"`
	Message        string  `json:"message,omitempty"`
}

func ptr[T any](v T) *T { return &v }

var (
	quitting atomic.Bool
	outMu    sync.Mutex
	out      = bufio.NewWriter(os.Stdout)
)

func emit(m message) {
	b, err := json.Marshal(m)
	if err != nil {
		panic(err)
	}
	outMu.Lock()
	defer outMu.Unlock()
	out.Write(b)
	out.WriteByte('\n')
	out.Flush()
}

func emitError(format string, args ...any) {
	msg := fmt.Sprintf(format, args...)
	fmt.Fprintln(os.Stderr, "pionpeer:", msg)
	emit(message{Event: "error", Message: msg})
}

// labelMode is the receive behaviour of the channels with one label.
type labelMode struct {
	mode   string // msg, sink, echo
	expect int64  // sink: report "received" once this many bytes are in (0: never by itself)
}

// channel is one open, detached data channel.
type channel struct {
	label string
	dc    *webrtc.DataChannel
	rwc   datachannel.ReadWriteCloser
	low   chan struct{}

	mu       sync.Mutex
	sum      hash.Hash
	bytes    int64
	messages int64
	reported bool
	closing  bool
}

type peer struct {
	pc *webrtc.PeerConnection

	mu       sync.Mutex
	channels map[string]*channel
	modes    map[string]labelMode
	// Remote candidates that arrive before the remote description wait here.
	pending    []webrtc.ICECandidateInit
	haveRemote bool
	// Local candidates found before the description that announces them has been emitted
	// wait here, so that the other side always sees the description first.
	held     []message
	descSent bool
}

const (
	maxMessage    = 1 << 20
	highWater     = 1 << 20
	lowWater      = 256 << 10
	sendTimeLimit = 3 * time.Minute
)

func loopbackOnly() *webrtc.SettingEngine {
	se := &webrtc.SettingEngine{}
	// pion logs (PION_LOG_TRACE=all and the like) go to stderr: stdout carries results only.
	logs := logging.NewDefaultLoggerFactory()
	logs.Writer = os.Stderr
	se.LoggerFactory = logs
	se.DetachDataChannels()
	se.SetIncludeLoopbackCandidate(true)
	se.SetInterfaceFilter(func(name string) bool {
		ifc, err := net.InterfaceByName(name)
		return err == nil && ifc.Flags&net.FlagLoopback != 0
	})
	se.SetIPFilter(func(ip net.IP) bool { return ip.IsLoopback() })
	se.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4, webrtc.NetworkTypeUDP6})
	return se
}

func newPeer() (*peer, error) {
	api := webrtc.NewAPI(webrtc.WithSettingEngine(*loopbackOnly()))
	pc, err := api.NewPeerConnection(webrtc.Configuration{}) // no ICE servers
	if err != nil {
		return nil, err
	}
	p := &peer{pc: pc, channels: map[string]*channel{}, modes: map[string]labelMode{}}
	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		if c == nil {
			p.emitCandidate(message{Type: "end"})
			return
		}
		init := c.ToJSON()
		p.emitCandidate(message{Type: "candidate", Candidate: &init.Candidate, SDPMid: init.SDPMid, SDPMLineIndex: init.SDPMLineIndex})
	})
	pc.OnICEConnectionStateChange(func(s webrtc.ICEConnectionState) {
		emit(message{Event: "ice", State: s.String()})
	})
	pc.OnConnectionStateChange(func(s webrtc.PeerConnectionState) {
		emit(message{Event: "pc", State: s.String()})
	})
	pc.OnDataChannel(func(dc *webrtc.DataChannel) {
		emit(message{Event: "datachannel", Label: dc.Label(), ID: dc.ID(), Ordered: ptr(dc.Ordered()),
			MaxRetransmits: dc.MaxRetransmits(), MaxLifeTime: dc.MaxPacketLifeTime(), Protocol: ptr(dc.Protocol())})
		p.watch(dc, false)
	})
	return p, nil
}

// watch detaches dc once it opens and starts its reader.
func (p *peer) watch(dc *webrtc.DataChannel, local bool) {
	dc.OnOpen(func() {
		rwc, err := dc.Detach()
		if err != nil {
			emitError("detach %q: %v", dc.Label(), err)
			return
		}
		ch := &channel{label: dc.Label(), dc: dc, rwc: rwc, low: make(chan struct{}, 1), sum: sha256.New()}
		dc.SetBufferedAmountLowThreshold(lowWater)
		dc.OnBufferedAmountLow(func() {
			select {
			case ch.low <- struct{}{}:
			default:
			}
		})
		p.mu.Lock()
		p.channels[ch.label] = ch
		p.mu.Unlock()
		emit(message{Event: "open", Label: ch.label, ID: dc.ID(), Local: ptr(local)})
		go p.read(ch)
	})
}

func (p *peer) mode(label string) labelMode {
	p.mu.Lock()
	defer p.mu.Unlock()
	m, ok := p.modes[label]
	if !ok {
		return labelMode{mode: "msg"}
	}
	return m
}

func (p *peer) read(ch *channel) {
	buf := make([]byte, maxMessage)
	for {
		n, isText, err := ch.rwc.ReadDataChannel(buf)
		if err != nil {
			ch.mu.Lock()
			closing := ch.closing
			ch.mu.Unlock()
			if err != io.EOF && !closing && !quitting.Load() {
				fmt.Fprintf(os.Stderr, "pionpeer: read %q: %v\n", ch.label, err)
			}
			emit(message{Event: "closed", Label: ch.label})
			return
		}
		data := buf[:n]
		m := p.mode(ch.label)
		switch m.mode {
		case "echo":
			if _, err := ch.rwc.WriteDataChannel(data, isText); err != nil {
				emitError("echo on %q: %v", ch.label, err)
			}
		case "sink":
			ch.mu.Lock()
			ch.sum.Write(data)
			ch.bytes += int64(n)
			ch.messages++
			done := m.expect > 0 && ch.bytes >= m.expect && !ch.reported
			if done {
				ch.reported = true
			}
			ch.mu.Unlock()
			if done {
				emit(ch.report("received"))
			}
		default:
			emit(message{Event: "message", Label: ch.label, DataB64: ptr(base64.StdEncoding.EncodeToString(data)), Text: ptr(isText)})
		}
	}
}

func (ch *channel) report(event string) message {
	ch.mu.Lock()
	defer ch.mu.Unlock()
	// Sum of what arrived so far, without disturbing the running hash.
	digest := ch.sum.Sum(nil)
	return message{Event: event, Label: ch.label, Bytes: ptr(ch.bytes), Messages: ptr(ch.messages), SHA256: hex.EncodeToString(digest)}
}

// send writes total random bytes in messages of chunk bytes, waiting while the channel's
// send buffer is above the high-water mark.
func (p *peer) send(ch *channel, total int64, chunk int) {
	if chunk <= 0 {
		chunk = 16384
	}
	sum := sha256.New()
	buf := make([]byte, chunk)
	deadline := time.Now().Add(sendTimeLimit)
	var sent int64
	for sent < total {
		for ch.dc.BufferedAmount() > highWater {
			if time.Now().After(deadline) {
				emitError("send on %q: no progress before the time limit", ch.label)
				return
			}
			select {
			case <-ch.low:
			case <-time.After(50 * time.Millisecond):
			}
		}
		n := chunk
		if rest := total - sent; rest < int64(n) {
			n = int(rest)
		}
		if _, err := rand.Read(buf[:n]); err != nil {
			emitError("random: %v", err)
			return
		}
		if _, err := ch.rwc.Write(buf[:n]); err != nil {
			emitError("send on %q: %v", ch.label, err)
			return
		}
		sum.Write(buf[:n])
		sent += int64(n)
	}
	emit(message{Event: "sent", Label: ch.label, Bytes: ptr(sent), SHA256: hex.EncodeToString(sum.Sum(nil))})
}

func (p *peer) channel(label string) *channel {
	p.mu.Lock()
	defer p.mu.Unlock()
	return p.channels[label]
}

func (p *peer) emitCandidate(m message) {
	p.mu.Lock()
	if !p.descSent {
		p.held = append(p.held, m)
		p.mu.Unlock()
		return
	}
	p.mu.Unlock()
	emit(m)
}

func (p *peer) holdCandidates() {
	p.mu.Lock()
	p.descSent = false
	p.mu.Unlock()
}

// emitDescription emits a local offer or answer, then the candidates held back for it.
func (p *peer) emitDescription(m message) {
	emit(m)
	p.mu.Lock()
	p.descSent = true
	held := p.held
	p.held = nil
	p.mu.Unlock()
	for _, c := range held {
		emit(c)
	}
}

func (p *peer) addCandidate(c webrtc.ICECandidateInit) {
	p.mu.Lock()
	if !p.haveRemote {
		p.pending = append(p.pending, c)
		p.mu.Unlock()
		return
	}
	p.mu.Unlock()
	if err := p.pc.AddICECandidate(c); err != nil {
		emitError("add candidate %q: %v", c.Candidate, err)
	}
}

func (p *peer) remoteSet() {
	p.mu.Lock()
	p.haveRemote = true
	pending := p.pending
	p.pending = nil
	p.mu.Unlock()
	for _, c := range pending {
		if err := p.pc.AddICECandidate(c); err != nil {
			emitError("add candidate %q: %v", c.Candidate, err)
		}
	}
}

func (p *peer) offer(restart bool) {
	o, err := p.pc.CreateOffer(&webrtc.OfferOptions{ICERestart: restart})
	if err != nil {
		emitError("create offer: %v", err)
		return
	}
	p.holdCandidates()
	if err := p.pc.SetLocalDescription(o); err != nil {
		emitError("set local offer: %v", err)
		return
	}
	p.emitDescription(message{Type: "offer", SDP: o.SDP})
}

func (p *peer) handle(m message) (quit bool) {
	switch m.Type {
	case "offer":
		if err := p.pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: m.SDP}); err != nil {
			emitError("set remote offer: %v", err)
			return
		}
		p.remoteSet()
		a, err := p.pc.CreateAnswer(nil)
		if err != nil {
			emitError("create answer: %v", err)
			return
		}
		p.holdCandidates()
		if err := p.pc.SetLocalDescription(a); err != nil {
			emitError("set local answer: %v", err)
			return
		}
		p.emitDescription(message{Type: "answer", SDP: a.SDP})
		return
	case "answer":
		if err := p.pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer, SDP: m.SDP}); err != nil {
			emitError("set remote answer: %v", err)
			return
		}
		p.remoteSet()
		return
	case "candidate":
		if m.Candidate == nil || *m.Candidate == "" {
			return // end of candidates
		}
		p.addCandidate(webrtc.ICECandidateInit{Candidate: *m.Candidate, SDPMid: m.SDPMid, SDPMLineIndex: m.SDPMLineIndex})
		return
	case "end":
		return
	case "":
	default:
		emitError("unknown message type %q", m.Type)
		return
	}

	switch m.Cmd {
	case "offer", "restart":
		p.offer(m.Cmd == "restart")
	case "open":
		init := &webrtc.DataChannelInit{Ordered: m.Ordered, MaxRetransmits: m.MaxRetransmits,
			MaxPacketLifeTime: m.MaxLifeTime, Protocol: m.Protocol}
		dc, err := p.pc.CreateDataChannel(m.Label, init)
		if err != nil {
			emitError("open %q: %v", m.Label, err)
			return
		}
		p.watch(dc, true)
	case "mode":
		lm := labelMode{mode: m.Mode}
		if m.Bytes != nil {
			lm.expect = *m.Bytes
		}
		p.mu.Lock()
		p.modes[m.Label] = lm
		p.mu.Unlock()
		emit(message{Event: "mode", Label: m.Label, Mode: m.Mode})
		// A sink that already holds what it waits for reports at once.
		if ch := p.channel(m.Label); ch != nil && lm.mode == "sink" && lm.expect > 0 {
			ch.mu.Lock()
			done := ch.bytes >= lm.expect && !ch.reported
			if done {
				ch.reported = true
			}
			ch.mu.Unlock()
			if done {
				emit(ch.report("received"))
			}
		}
	case "send", "sendmsg", "report", "close":
		ch := p.channel(m.Label)
		if ch == nil {
			emitError("%s: no open channel %q", m.Cmd, m.Label)
			return
		}
		switch m.Cmd {
		case "send":
			if m.Bytes == nil {
				emitError("send: bytes missing")
				return
			}
			go p.send(ch, *m.Bytes, m.Chunk)
		case "sendmsg":
			var data []byte
			if m.DataB64 != nil {
				var err error
				if data, err = base64.StdEncoding.DecodeString(*m.DataB64); err != nil {
					emitError("sendmsg: %v", err)
					return
				}
			}
			if _, err := ch.rwc.WriteDataChannel(data, m.Text != nil && *m.Text); err != nil {
				emitError("sendmsg on %q: %v", m.Label, err)
			}
		case "report":
			emit(ch.report("report"))
		case "close":
			ch.mu.Lock()
			ch.closing = true
			ch.mu.Unlock()
			if err := ch.rwc.Close(); err != nil {
				emitError("close %q: %v", m.Label, err)
			}
		}
	case "quit":
		return true
	default:
		emitError("unknown command %q", m.Cmd)
	}
	return false
}

func main() {
	lifetime := flag.Duration("lifetime", 10*time.Minute, "exit after this long in any case")
	flag.Parse()

	p, err := newPeer()
	if err != nil {
		fmt.Fprintln(os.Stderr, "pionpeer:", err)
		os.Exit(1)
	}
	time.AfterFunc(*lifetime, func() {
		fmt.Fprintln(os.Stderr, "pionpeer: lifetime over")
		os.Exit(3)
	})
	emit(message{Event: "ready"})

	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 0, 64<<10), 16<<20)
	for in.Scan() {
		var m message
		if err := json.Unmarshal(in.Bytes(), &m); err != nil {
			emitError("bad input line: %v", err)
			continue
		}
		if p.handle(m) {
			break
		}
	}
	quitting.Store(true)
	p.pc.Close()
}
