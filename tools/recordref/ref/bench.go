package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"
)

// distinctChangeData is the change record number i of a set of distinct records: its content,
// resource, entry id and custom values depend on i (shapes.cpp builds the same records).
func distinctChangeData(i int) *ChangeData {
	cd := changeData(0)
	var b strings.Builder
	for j := 0; j < 40+i%40; j++ {
		fmt.Fprintf(&b, "interface GigabitEthernet%d/%d description uplink %d mtu 9000\n", i%48, j, i*7+j)
	}
	g := &cd.ChangeGatewayData
	g.Content = b.String()
	g.Size = int64(len(g.Content))
	g.Resource = "show running-config " + strconv.Itoa(i)
	g.EntryID = fmt.Sprintf("%08d-3c55-4d8e-9b1e-2f0c7d1e9a01", i)
	cd.InternalData.CustomMap["a"] = strconv.Itoa(i)
	cd.PrevSize = g.Size - 10
	return cd
}

// benchServe times the codec over n distinct records once per line read from standard input,
// so that the caller can interleave its own rounds with these. Each round prints, in
// nanoseconds per record: a new encoder and decoder per record (as each message of the link
// is), and one encoder and one decoder for all of them (one long stream).
func benchServe(n int) int {
	recs := make([]*ChangeData, n)
	for i := range recs {
		recs[i] = distinctChangeData(i)
	}
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		msgs := make([][]byte, n)
		start := time.Now()
		for i, r := range recs {
			var b bytes.Buffer
			if err := gob.NewEncoder(&b).Encode(r); err != nil {
				fmt.Fprintln(os.Stderr, err)
				return 1
			}
			msgs[i] = b.Bytes()
		}
		perEnc := time.Since(start)
		start = time.Now()
		for _, m := range msgs {
			var out ChangeData
			if err := gob.NewDecoder(bytes.NewReader(m)).Decode(&out); err != nil {
				fmt.Fprintln(os.Stderr, err)
				return 1
			}
		}
		perDec := time.Since(start)
		start = time.Now()
		var s bytes.Buffer
		enc := gob.NewEncoder(&s)
		for _, r := range recs {
			if err := enc.Encode(r); err != nil {
				fmt.Fprintln(os.Stderr, err)
				return 1
			}
		}
		strEnc := time.Since(start)
		start = time.Now()
		dec := gob.NewDecoder(bytes.NewReader(s.Bytes()))
		for range recs {
			var out ChangeData
			if err := dec.Decode(&out); err != nil {
				fmt.Fprintln(os.Stderr, err)
				return 1
			}
		}
		strDec := time.Since(start)
		total := 0
		for _, m := range msgs {
			total += len(m)
		}
		per := func(d time.Duration) float64 { return float64(d.Nanoseconds()) / float64(n) }
		fmt.Printf("%.1f %.1f %.1f %.1f %d %d\n", per(perEnc), per(perDec), per(strEnc), per(strDec),
			total, s.Len())
	}
	return 0
}
