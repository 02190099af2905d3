// pionbench measures data-channel throughput of pion on loopback: two peer connections in
// one process (detached channels, loopback candidates only, no STUN, no mDNS), N channels
// opened by the offerer, each carrying M bytes from offerer to answerer in parallel.
// It prints one JSON line: {"mbps": X, "channels": N, "bytes": M}, where X is the total
// payload rate in megabits per second (10^6 bit/s) from the first write to the last byte
// received. Progress goes to stderr once a second.
package main

import (
	"encoding/json"
	"errors"
	"flag"
	"fmt"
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

const (
	highWater = 1 << 20
	lowWater  = 256 << 10
)

func settings() webrtc.SettingEngine {
	se := webrtc.SettingEngine{}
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
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	return se
}

func newPC() (*webrtc.PeerConnection, error) {
	api := webrtc.NewAPI(webrtc.WithSettingEngine(settings()))
	return api.NewPeerConnection(webrtc.Configuration{})
}

type opened struct {
	dc  *webrtc.DataChannel
	rwc datachannel.ReadWriteCloser
}

// onOpenDetach sends the detached channel to out once dc opens.
func onOpenDetach(dc *webrtc.DataChannel, out chan<- opened, fail func(error)) {
	dc.OnOpen(func() {
		rwc, err := dc.Detach()
		if err != nil {
			fail(fmt.Errorf("detach %s: %w", dc.Label(), err))
			return
		}
		out <- opened{dc, rwc}
	})
}

// completeDescription sets d as local description and returns it with every candidate
// once gathering is over (bounded by limit).
func completeDescription(pc *webrtc.PeerConnection, d webrtc.SessionDescription, limit time.Duration) (webrtc.SessionDescription, error) {
	done := webrtc.GatheringCompletePromise(pc)
	if err := pc.SetLocalDescription(d); err != nil {
		return d, err
	}
	select {
	case <-done:
	case <-time.After(limit):
		return d, errors.New("candidate gathering did not finish")
	}
	return *pc.LocalDescription(), nil
}

func send(o opened, total int64, chunk int, deadline time.Time) error {
	low := make(chan struct{}, 1)
	o.dc.SetBufferedAmountLowThreshold(lowWater)
	o.dc.OnBufferedAmountLow(func() {
		select {
		case low <- struct{}{}:
		default:
		}
	})
	buf := make([]byte, chunk)
	for i := range buf {
		buf[i] = byte(i * 7)
	}
	var sent int64
	for sent < total {
		for o.dc.BufferedAmount() > highWater {
			if time.Now().After(deadline) {
				return errors.New("send: time limit reached")
			}
			select {
			case <-low:
			case <-time.After(20 * time.Millisecond):
			}
		}
		n := chunk
		if rest := total - sent; rest < int64(n) {
			n = int(rest)
		}
		if _, err := o.rwc.Write(buf[:n]); err != nil {
			return err
		}
		sent += int64(n)
	}
	return nil
}

func receive(o opened, total int64, progress *atomic.Int64, deadline time.Time) error {
	buf := make([]byte, 1<<20)
	var got int64
	for got < total {
		if time.Now().After(deadline) {
			return errors.New("receive: time limit reached")
		}
		n, err := o.rwc.Read(buf)
		if err != nil {
			if err == io.EOF {
				return fmt.Errorf("receive: channel closed after %d of %d bytes", got, total)
			}
			return err
		}
		got += int64(n)
		progress.Add(int64(n))
	}
	return nil
}

func run(channels int, total int64, chunk int, limit time.Duration) (float64, error) {
	offerer, err := newPC()
	if err != nil {
		return 0, err
	}
	defer offerer.Close()
	answerer, err := newPC()
	if err != nil {
		return 0, err
	}
	defer answerer.Close()

	failed := make(chan error, 2*channels+2)
	fail := func(err error) { failed <- err }
	local := make(chan opened, channels)
	remote := make(chan opened, channels)
	answerer.OnDataChannel(func(dc *webrtc.DataChannel) { onOpenDetach(dc, remote, fail) })
	for i := 0; i < channels; i++ {
		dc, err := offerer.CreateDataChannel(fmt.Sprintf("bench-%d", i), nil)
		if err != nil {
			return 0, err
		}
		onOpenDetach(dc, local, fail)
	}

	offer, err := offerer.CreateOffer(nil)
	if err != nil {
		return 0, err
	}
	if offer, err = completeDescription(offerer, offer, 10*time.Second); err != nil {
		return 0, err
	}
	if err = answerer.SetRemoteDescription(offer); err != nil {
		return 0, err
	}
	answer, err := answerer.CreateAnswer(nil)
	if err != nil {
		return 0, err
	}
	if answer, err = completeDescription(answerer, answer, 10*time.Second); err != nil {
		return 0, err
	}
	if err = offerer.SetRemoteDescription(answer); err != nil {
		return 0, err
	}

	// Wait until every channel is open on both sides.
	openDeadline := time.After(30 * time.Second)
	var senders, receivers []opened
	for len(senders) < channels || len(receivers) < channels {
		select {
		case o := <-local:
			senders = append(senders, o)
		case o := <-remote:
			receivers = append(receivers, o)
		case err := <-failed:
			return 0, err
		case <-openDeadline:
			return 0, fmt.Errorf("only %d of %d channels opened", min(len(senders), len(receivers)), channels)
		}
	}

	var progress atomic.Int64
	deadline := time.Now().Add(limit)
	var wg sync.WaitGroup
	errs := make(chan error, 2*channels)
	start := time.Now()
	for i := 0; i < channels; i++ {
		wg.Add(2)
		go func(o opened) { defer wg.Done(); errs <- send(o, total, chunk, deadline) }(senders[i])
		go func(o opened) { defer wg.Done(); errs <- receive(o, total, &progress, deadline) }(receivers[i])
	}
	finished := make(chan struct{})
	go func() { wg.Wait(); close(finished) }()
	want := total * int64(channels)
	tick := time.NewTicker(time.Second)
	defer tick.Stop()
	for done := false; !done; {
		select {
		case <-finished:
			done = true
		case <-tick.C:
			fmt.Fprintf(os.Stderr, "pionbench: %d/%d MiB\n", progress.Load()>>20, want>>20)
		}
	}
	elapsed := time.Since(start)
	close(errs)
	for err := range errs {
		if err != nil {
			return 0, err
		}
	}
	return float64(want) * 8 / elapsed.Seconds() / 1e6, nil
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func main() {
	channels := flag.Int("channels", 1, "number of data channels, each carrying -bytes")
	total := flag.Int64("bytes", 256<<20, "bytes moved over each channel")
	chunk := flag.Int("chunk", 16384, "bytes per message")
	limit := flag.Duration("limit", 5*time.Minute, "give up after this long")
	flag.Parse()
	if *channels < 1 || *channels > 1024 || *total < 1 || *chunk < 1 || *chunk > 256<<10 {
		fmt.Fprintln(os.Stderr, "pionbench: need 1 <= -channels <= 1024, -bytes >= 1, 1 <= -chunk <= 262144")
		os.Exit(2)
	}
	mbps, err := run(*channels, *total, *chunk, *limit)
	if err != nil {
		fmt.Fprintln(os.Stderr, "pionbench:", err)
		os.Exit(1)
	}
	line, _ := json.Marshal(map[string]any{"mbps": mbps, "channels": *channels, "bytes": *total})
	fmt.Println(string(line))
}
