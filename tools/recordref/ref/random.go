package main

// Random records of the data model for the round-trip test:
//
//	recordref random-write DIR N SEED   writes DIR/<record>.in: N random values of each record
//	recordref random-check DIR          reads DIR/<record>.in and DIR/<record>.out (the C++ codec's
//	                                    re-encoding of the values it decoded) and compares
//
// Each value read back from the C++ stream must be reflect.DeepEqual to the same value read
// back from the reference's own stream, so that what the reference itself normalises (a time's
// zone, an empty list) is held to the same form.

import (
	"bytes"
	"encoding/gob"
	"fmt"
	"math"
	"math/rand"
	"os"
	"path/filepath"
	"reflect"
	"strconv"
	"time"
	"unicode/utf8"
)

var randomRecords = map[string]reflect.Type{
	"ChangeDataResult":       reflect.TypeOf(ChangeDataResult{}),
	"MonitorConfigResponse":  reflect.TypeOf(RealMonitorConfigResponse{}),
	"MsgDeviceValidation":    reflect.TypeOf(MsgDeviceValidation{}),
	"DeviceValidationResult": reflect.TypeOf(DeviceValidationResult{}),
}

type filler struct{ r *rand.Rand }

func (f filler) text() string {
	n := f.r.Intn(8)
	var b []byte
	for i := 0; i < n; i++ {
		switch f.r.Intn(4) {
		case 0:
			b = append(b, byte(f.r.Intn(256)))
		case 1:
			b = utf8.AppendRune(b, rune(f.r.Intn(0x110000)))
		default:
			b = append(b, byte('a'+f.r.Intn(26)))
		}
	}
	return string(b)
}

func (f filler) int(bits int) int64 {
	switch f.r.Intn(4) {
	case 0:
		return 0
	case 1:
		return int64(f.r.Intn(200) - 100)
	case 2:
		if f.r.Intn(2) == 0 {
			return -1 << (bits - 1)
		}
		return 1<<(bits-1) - 1
	default:
		return int64(f.r.Uint64()) >> (64 - bits)
	}
}

func (f filler) float(bits int) float64 {
	switch f.r.Intn(5) {
	case 0:
		return 0
	case 1:
		return math.Inf(1 - 2*f.r.Intn(2))
	case 2:
		if bits == 32 {
			return float64(math.Float32frombits(f.r.Uint32()&^(0xFF<<23) | uint32(f.r.Intn(255))<<23))
		}
		return math.Float64frombits(f.r.Uint64()&^(0x7FF<<52) | uint64(f.r.Intn(2047))<<52)
	default:
		return float64(float32(f.r.NormFloat64() * math.Pow(10, float64(f.r.Intn(20)-10))))
	}
}

// A random instant from year 1 to 9999, in UTC, a fixed zone (named or not, of offset 0 too),
// or the host's zone.
func (f filler) time() time.Time {
	sec := f.r.Int63n(253402300799+62135596800) - 62135596800
	t := time.Unix(sec, f.r.Int63n(1e9))
	switch f.r.Intn(6) {
	case 0:
		return t.UTC()
	case 1:
		return t.In(time.FixedZone("", (f.r.Intn(26*4)-12*4)*15*60))
	case 2:
		return t.In(time.FixedZone("GMT", 0))
	case 3:
		return t.In(time.FixedZone("", 0))
	case 4:
		// An offset with seconds (minus one minute has no form in the layout).
		offset := f.r.Intn(7200) - 3600
		if offset/60 == -1 {
			offset = 3630
		}
		return t.In(time.FixedZone("LMT", offset))
	default:
		return t.Local()
	}
}

func (f filler) fill(v reflect.Value, depth int) {
	if v.Type() == timeType {
		v.Set(reflect.ValueOf(f.time()))
		return
	}
	switch v.Kind() {
	case reflect.Bool:
		v.SetBool(f.r.Intn(2) == 0)
	case reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64:
		v.SetInt(f.int(v.Type().Bits()))
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		v.SetUint(uint64(f.int(v.Type().Bits()))>>1<<1 | uint64(f.r.Intn(2)))
		if v.Type().Bits() < 64 {
			v.SetUint(v.Uint() & (1<<v.Type().Bits() - 1))
		}
	case reflect.Float32, reflect.Float64:
		v.SetFloat(f.float(v.Type().Bits()))
	case reflect.String:
		v.SetString(f.text())
	case reflect.Slice:
		n := f.r.Intn(4)
		if depth > 4 || n == 0 {
			return
		}
		s := reflect.MakeSlice(v.Type(), n, n)
		for i := 0; i < n; i++ {
			f.element(s.Index(i), depth+1)
		}
		v.Set(s)
	case reflect.Map:
		// Empty maps are not made: the C++ codec leaves them out and they arrive as nil.
		n := f.r.Intn(3)
		if depth > 4 || n == 0 {
			return
		}
		m := reflect.MakeMap(v.Type())
		for i := 0; i < n; i++ {
			k := reflect.New(v.Type().Key()).Elem()
			e := reflect.New(v.Type().Elem()).Elem()
			f.fill(k, depth+1)
			f.element(e, depth+1)
			m.SetMapIndex(k, e)
		}
		v.Set(m)
	case reflect.Pointer:
		if depth > 4 || f.r.Intn(2) == 0 {
			return
		}
		p := reflect.New(v.Type().Elem())
		f.fill(p.Elem(), depth+1)
		v.Set(p)
	case reflect.Struct:
		for i := 0; i < v.NumField(); i++ {
			if v.Type().Field(i).IsExported() && f.r.Intn(4) != 0 {
				f.fill(v.Field(i), depth+1)
			}
		}
	}
}

// An element of a list or map: the encoding has no form for an absent reference there.
func (f filler) element(v reflect.Value, depth int) {
	f.fill(v, depth)
	if v.Kind() == reflect.Pointer && v.IsNil() {
		v.Set(reflect.New(v.Type().Elem()))
	}
}

func randomWrite(dir string, n int, seed int64) int {
	f := filler{rand.New(rand.NewSource(seed))}
	for name, t := range randomRecords {
		var b bytes.Buffer
		enc := gob.NewEncoder(&b)
		for i := 0; i < n; i++ {
			v := reflect.New(t)
			f.fill(v.Elem(), 0)
			if err := enc.EncodeValue(v); err != nil {
				fmt.Fprintf(os.Stderr, "%s: %v\n", name, err)
				return 1
			}
		}
		if err := os.WriteFile(filepath.Join(dir, name+".in"), b.Bytes(), 0o644); err != nil {
			fmt.Fprintln(os.Stderr, err)
			return 1
		}
	}
	return 0
}

func decodeAll(path string, t reflect.Type) ([]reflect.Value, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	dec := gob.NewDecoder(bytes.NewReader(data))
	var out []reflect.Value
	for {
		v := reflect.New(t)
		if err := dec.DecodeValue(v); err != nil {
			if err.Error() == "EOF" {
				return out, nil
			}
			return out, err
		}
		out = append(out, v.Elem())
	}
}

func randomCheck(dir string) int {
	status := 0
	for name, t := range randomRecords {
		want, err := decodeAll(filepath.Join(dir, name+".in"), t)
		if err != nil {
			fmt.Printf("FAIL %s: the reference's own stream: %v\n", name, err)
			status = 1
			continue
		}
		got, err := decodeAll(filepath.Join(dir, name+".out"), t)
		if err != nil {
			fmt.Printf("FAIL %s: the C++ stream: %v\n", name, err)
			status = 1
			continue
		}
		if len(got) != len(want) {
			fmt.Printf("FAIL %s: %d values, want %d\n", name, len(got), len(want))
			status = 1
			continue
		}
		bad := 0
		for i := range want {
			if reflect.DeepEqual(got[i].Interface(), want[i].Interface()) {
				continue
			}
			status = 1
			if bad++; bad <= 3 {
				fmt.Printf("FAIL %s value %d: %s\n  written: %+v\n  back:    %+v\n", name, i,
					Diff(got[i].Interface(), want[i].Interface()), want[i].Interface(), got[i].Interface())
			}
		}
		if bad == 0 {
			fmt.Println("ok", name, strconv.Itoa(len(want)))
		}
	}
	return status
}
