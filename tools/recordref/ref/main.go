// The reference side of the record-encoding tests: writes test streams with the reference
// implementation, checks streams written by the C++ codec, and times the reference codec.
//
//	recordref write DIR     writes DIR/<case>.bin for every case
//	recordref check DIR     decodes DIR/<case>.bin for every case present and compares
//	recordref bench N       encodes and decodes the change record N times
//	recordref benchserve    times the codec over distinct records, one round per input line (bench.go)
//	recordref payload-write FILE, payload-check FILE: encrypted payload bodies (payload.go)
//	recordref random-write DIR N SEED, random-check DIR: random records (random.go)
package main

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"strconv"
	"time"
)

type testCase struct {
	name string
	// values written, in stream order
	write func() []any
	// fresh targets and the values expected in them, in stream order
	read func() (targets []any, want []any)
	// C++ cannot write it (interface values)
	writeOnly bool
}

func one[T any](v func() T) func() []any { return func() []any { return []any{v()} } }
func same[T any](v func() T) func() ([]any, []any) {
	return func() ([]any, []any) { return []any{new(T)}, []any{v()} }
}

var cases = []testCase{
	{name: "scalars", write: one(scalars), read: same(scalars)},
	{name: "zeros", write: one(func() Scalars { return Scalars{} }), read: same(func() Scalars { return Scalars{} })},
	{name: "times", write: one(times), read: same(times)},
	{name: "lists", write: one(lists), read: same(lists)},
	{name: "maps", write: one(maps), read: same(maps)},
	{name: "nested", write: one(outer), read: same(outer)},
	{name: "recursive", write: one(node), read: same(node)},
	{name: "change", write: one(changeResult), read: same(changeResult)},
	{name: "config", write: one(configResponse), read: same(configResponse)},
	{name: "realchange", write: one(realChangeResult), read: same(realChangeResult)},
	{name: "realconfig", write: one(realConfigResponse), read: same(realConfigResponse)},
	{name: "devicevalidation", write: one(realDeviceValidation), read: same(realDeviceValidation)},
	{name: "validationresult", write: one(realValidationResult), read: same(realValidationResult)},
	{name: "toplevel", write: one(func() map[string]int64 { return map[string]int64{"a": 1, "b": -2} }),
		read: same(func() map[string]int64 { return map[string]int64{"a": 1, "b": -2} })},
	{name: "unknown", write: one(wide), read: func() ([]any, []any) {
		return []any{new(Narrow)}, []any{narrowFromWide()}
	}, writeOnly: true},
	{name: "missing", write: one(narrow), read: func() ([]any, []any) {
		type Fewer struct {
			Keep  string
			Tail  int64
			Extra string
		}
		return []any{new(Fewer)}, []any{Fewer{Keep: "keep", Tail: 7}}
	}},
	{name: "stream", write: func() []any {
		return []any{Item{"one", 1}, Item{"two", 2}, lists(), Item{"three", 3}}
	}, read: func() ([]any, []any) {
		return []any{new(Item), new(Item), new(Lists), new(Item)},
			[]any{Item{"one", 1}, Item{"two", 2}, lists(), Item{"three", 3}}
	}},
}

func init() {
	gob.Register(Item{})
	gob.Register(time.Time{})
}

func main() {
	if len(os.Args) == 2 && os.Args[1] == "benchserve" {
		os.Exit(benchServe())
	}
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: recordref write|check DIR | bench N | benchserve")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "write":
		os.Exit(write(os.Args[2]))
	case "check":
		os.Exit(check(os.Args[2]))
	case "random-write":
		if len(os.Args) < 5 {
			fmt.Fprintln(os.Stderr, "usage: recordref random-write DIR N SEED")
			os.Exit(2)
		}
		n, err := strconv.Atoi(os.Args[3])
		seed, err2 := strconv.ParseInt(os.Args[4], 10, 64)
		if err != nil || err2 != nil {
			fmt.Fprintln(os.Stderr, "usage: recordref random-write DIR N SEED")
			os.Exit(2)
		}
		os.Exit(randomWrite(os.Args[2], n, seed))
	case "random-check":
		os.Exit(randomCheck(os.Args[2]))
	case "payload-write":
		os.Exit(payloadWrite(os.Args[2]))
	case "payload-check":
		os.Exit(payloadCheck(os.Args[2]))
	case "bench":
		n, err := strconv.Atoi(os.Args[2])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		bench(n)
	default:
		fmt.Fprintln(os.Stderr, "unknown command", os.Args[1])
		os.Exit(2)
	}
}

func write(dir string) int {
	for _, c := range cases {
		var b bytes.Buffer
		enc := gob.NewEncoder(&b)
		for _, v := range c.write() {
			if err := enc.Encode(v); err != nil {
				fmt.Fprintf(os.Stderr, "%s: %v\n", c.name, err)
				return 1
			}
		}
		if err := os.WriteFile(filepath.Join(dir, c.name+".bin"), b.Bytes(), 0o644); err != nil {
			fmt.Fprintln(os.Stderr, err)
			return 1
		}
	}
	return 0
}

func check(dir string) int {
	status := 0
	for _, c := range cases {
		if c.writeOnly {
			continue
		}
		data, err := os.ReadFile(filepath.Join(dir, c.name+".bin"))
		if os.IsNotExist(err) {
			continue
		}
		if err != nil {
			fmt.Println("FAIL", c.name, err)
			status = 1
			continue
		}
		targets, want := c.read()
		dec := gob.NewDecoder(bytes.NewReader(data))
		failed := false
		for i, t := range targets {
			if err := dec.DecodeValue(reflectValue(t)); err != nil {
				fmt.Printf("FAIL %s: value %d: %v\n", c.name, i, err)
				failed = true
				break
			}
			if diff := Diff(deref(t), want[i]); diff != "" {
				fmt.Printf("FAIL %s: value %d: %s\n", c.name, i, diff)
				failed = true
			}
		}
		if !failed {
			var extra any
			if err := dec.Decode(&extra); err != io.EOF {
				fmt.Printf("FAIL %s: stream does not end after its values: %v\n", c.name, err)
				failed = true
			}
		}
		if failed {
			status = 1
		} else {
			fmt.Println("ok", c.name)
		}
	}
	return status
}

func bench(n int) {
	v := changeData(0)
	var data []byte
	start := time.Now()
	for i := 0; i < n; i++ {
		var b bytes.Buffer
		if err := gob.NewEncoder(&b).Encode(v); err != nil {
			panic(err)
		}
		data = b.Bytes()
	}
	enc := time.Since(start)
	start = time.Now()
	for i := 0; i < n; i++ {
		var out ChangeData
		if err := gob.NewDecoder(bytes.NewReader(data)).Decode(&out); err != nil {
			panic(err)
		}
	}
	dec := time.Since(start)
	fmt.Printf("bytes %d\nencode_ns %d\ndecode_ns %d\n", len(data),
		enc.Nanoseconds()/int64(n), dec.Nanoseconds()/int64(n))
}
