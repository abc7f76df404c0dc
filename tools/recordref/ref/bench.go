package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"fmt"
	"os"
	"strconv"
	"strings"
	"syscall"
	"time"
)

// cpuTime is the processor time the process has used so far, user and system, all its threads
// (the garbage collector's among them).
func cpuTime() time.Duration {
	var ru syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &ru); err != nil {
		return 0
	}
	return time.Duration(ru.Utime.Nano() + ru.Stime.Nano())
}

func cpuSince(start time.Duration) time.Duration { return cpuTime() - start }

// distinctChangeData is the change record number i of a set of distinct records whose content
// is size bytes long: lines that depend on i, cut to that size. Its resource, entry id and
// custom values depend on i too (shapes.cpp builds the same records).
func distinctChangeData(i, size int) *ChangeData {
	cd := changeData(0)
	var b strings.Builder
	b.Grow(size + 80)
	for j := 0; b.Len() < size; j++ {
		fmt.Fprintf(&b, "interface GigabitEthernet%d/%d description uplink %d mtu 9000\n", i%48, j, i*7+j)
	}
	g := &cd.ChangeGatewayData
	g.Content = b.String()[:size]
	g.Size = int64(len(g.Content))
	g.Resource = "show running-config " + strconv.Itoa(i)
	g.EntryID = fmt.Sprintf("%08d-3c55-4d8e-9b1e-2f0c7d1e9a01", i)
	cd.InternalData.CustomMap["a"] = strconv.Itoa(i)
	cd.PrevSize = g.Size - 10
	return cd
}

// The API key the bench seals bodies under.
var benchKey = []byte("k3y-0f-th1rty-tw0-byt3s-f0r-aes!")

// benchServe times the codec once per line read from standard input, "SIZE N": over N distinct
// records of SIZE bytes of content each (made once per such line), so that the caller can
// interleave its own rounds with these. Each round prints, in nanoseconds of processor time
// (cpuTime) per record: a new
// encoder and decoder per record (as each message of the link is), the body of a message of the
// link (a new encoder, then the payload's encryption), and one encoder and one
// decoder for all of them (one long stream, written into a new buffer and read into new
// values); then the encoded sizes of the messages and of the stream.
func benchServe() int {
	sets := map[string][]*ChangeData{}
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		var size, n int
		if _, err := fmt.Sscanf(in.Text(), "%d %d", &size, &n); err != nil || size < 0 || n <= 0 {
			fmt.Fprintln(os.Stderr, "benchserve: want SIZE N, got", in.Text())
			return 2
		}
		recs, ok := sets[in.Text()]
		if !ok {
			recs = make([]*ChangeData, n)
			for i := range recs {
				recs[i] = distinctChangeData(i, size)
			}
			sets[in.Text()] = recs
		}
		msgs := make([][]byte, n)
		start := cpuTime()
		for i, r := range recs {
			var b bytes.Buffer
			if err := gob.NewEncoder(&b).Encode(r); err != nil {
				fmt.Fprintln(os.Stderr, err)
				return 1
			}
			msgs[i] = b.Bytes()
		}
		perEnc := cpuSince(start)
		start = cpuTime()
		for _, m := range msgs {
			var out ChangeData
			if err := gob.NewDecoder(bytes.NewReader(m)).Decode(&out); err != nil {
				fmt.Fprintln(os.Stderr, err)
				return 1
			}
		}
		perDec := cpuSince(start)
		// The body of each message of the link: the record encoded, then sealed (payload.go).
		bodies := make([][]byte, n)
		start = cpuTime()
		for i, r := range recs {
			var b bytes.Buffer
			if err := gob.NewEncoder(&b).Encode(r); err != nil {
				fmt.Fprintln(os.Stderr, err)
				return 1
			}
			body, err := sealPayload(benchKey, b.Bytes())
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
				return 1
			}
			bodies[i] = body
		}
		perSeal := cpuSince(start)
		start = cpuTime()
		var s bytes.Buffer
		enc := gob.NewEncoder(&s)
		for _, r := range recs {
			if err := enc.Encode(r); err != nil {
				fmt.Fprintln(os.Stderr, err)
				return 1
			}
		}
		strEnc := cpuSince(start)
		start = cpuTime()
		dec := gob.NewDecoder(bytes.NewReader(s.Bytes()))
		for range recs {
			var out ChangeData
			if err := dec.Decode(&out); err != nil {
				fmt.Fprintln(os.Stderr, err)
				return 1
			}
		}
		strDec := cpuSince(start)
		total := 0
		for _, m := range msgs {
			total += len(m)
		}
		per := func(d time.Duration) float64 { return float64(d.Nanoseconds()) / float64(n) }
		fmt.Printf("%.1f %.1f %.1f %.1f %.1f %d %d\n", per(perEnc), per(perDec), per(perSeal),
			per(strEnc), per(strDec), total, s.Len())
	}
	return 0
}
