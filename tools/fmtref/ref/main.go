// The reference side of the formatter and command-line tests: prints Go's fmt and flag output
// for generated cases, and the table of printable characters.
//
//	fmtref table      one case a line: class, format, arguments, Go's result (see encode)
//	fmtref isprint    the code points above U+00FF that strconv.IsPrint accepts, as C++ ranges
//	fmtref flags      the usage text of the agent's options, as the flag package prints it
package main

import (
	"bufio"
	"errors"
	"flag"
	"fmt"
	"io"
	"math"
	"math/rand"
	"os"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"
)

// Rec stands for a record of the data model.
type Rec struct {
	Name  string
	Count int
}

// A case: its class (a named row of the table), the format and the arguments.
type tcase struct {
	class  string
	format string
	args   []any
}

// nilError is an absent error: Go's nil, but encoded apart so that the C++ side passes its
// error handle.
type nilError struct{}

func hexs(s string) string { return fmt.Sprintf("%x", s) }

// encode writes an argument as kind:payload, texts in hexadecimal.
func encode(a any) string {
	switch v := a.(type) {
	case nil:
		return "nil"
	case nilError:
		return "enil"
	case int:
		return "i:" + strconv.Itoa(v)
	case int8:
		return "i8:" + strconv.Itoa(int(v))
	case int16:
		return "i16:" + strconv.Itoa(int(v))
	case int32:
		return "i32:" + strconv.Itoa(int(v))
	case uint8:
		return "u8:" + strconv.Itoa(int(v))
	case uint16:
		return "u16:" + strconv.Itoa(int(v))
	case uint32:
		return "u32:" + strconv.FormatUint(uint64(v), 10)
	case uint64:
		return "u64:" + strconv.FormatUint(v, 10)
	case float64:
		return "f64:" + strconv.FormatUint(math.Float64bits(v), 16)
	case float32:
		return "f32:" + strconv.FormatUint(uint64(math.Float32bits(v)), 16)
	case bool:
		return "t:" + strconv.FormatBool(v)
	case string:
		return "s:" + hexs(v)
	case []byte:
		return "b:" + hexs(string(v))
	case time.Duration:
		return "d:" + strconv.FormatInt(int64(v), 10)
	case error:
		return "e:" + hexs(v.Error())
	case []string:
		parts := make([]string, len(v))
		for i, s := range v {
			parts[i] = hexs(s)
		}
		return "ss:" + strings.Join(parts, ",")
	case []int:
		parts := make([]string, len(v))
		for i, n := range v {
			parts[i] = strconv.Itoa(n)
		}
		return "is:" + strings.Join(parts, ",")
	case []float64:
		parts := make([]string, len(v))
		for i, f := range v {
			parts[i] = strconv.FormatUint(math.Float64bits(f), 16)
		}
		return "fs:" + strings.Join(parts, ",")
	case map[string]int:
		var parts []string
		for k, n := range v {
			parts = append(parts, hexs(k)+"="+strconv.Itoa(n))
		}
		return "msi:" + strings.Join(parts, ",")
	case map[int]string:
		var parts []string
		for k, s := range v {
			parts = append(parts, strconv.Itoa(k)+"="+hexs(s))
		}
		return "mis:" + strings.Join(parts, ",")
	case Rec:
		return "r:" + hexs(v.Name) + "," + strconv.Itoa(v.Count)
	case *Rec:
		if v == nil {
			return "pnil"
		}
		return "pr:" + hexs(v.Name) + "," + strconv.Itoa(v.Count)
	case []Rec:
		parts := make([]string, len(v))
		for i, r := range v {
			parts[i] = hexs(r.Name) + "/" + strconv.Itoa(r.Count)
		}
		return "rs:" + strings.Join(parts, ",")
	case *string:
		if v == nil {
			return "psnil"
		}
	}
	panic(fmt.Sprintf("no encoding for %T", a))
}

func goArgs(args []any) []any {
	out := make([]any, len(args))
	for i, a := range args {
		if _, ok := a.(nilError); ok {
			out[i] = nil
		} else {
			out[i] = a
		}
	}
	return out
}

// The verbs of every kind of value, and the flags, widths and precisions tried with them.
const allVerbs = "vdbcoOqxXUeEfFgGstTp"

var flagSets = []string{"", "+", "-", "#", "0", " ", "+#", "-#", "# ", "+ ", "+0", " 0", "#0", "-+"}

func specs() []string {
	var out []string
	for _, f := range flagSets {
		out = append(out, "%"+f, "%"+f+"8")
	}
	for _, f := range []string{"", "#", "+", "0", "-"} {
		out = append(out, "%"+f+".0", "%"+f+".3", "%"+f+"9.2", "%"+f+"1.12")
	}
	return out
}

var str = "héllo, wörld"

// Values whose every verb is compared (addresses and the Go-syntax form apart).
func fixedValues() map[string][]any {
	return map[string][]any{
		"int": {0, 1, 42, -42, 255, -256, 1 << 40, math.MinInt64, math.MaxInt64, int8(-5), int16(-300),
			int32(0x1F600), uint8(200), uint16(0xFFFF), uint32(0xD800), uint64(math.MaxUint64), 0x10FFFF + 1,
			'x', '\u00a0', '\ue000', 0x378},
		"float": {0.0, math.Copysign(0, -1), 1.5, -3.25, 1e21, 1e-7, 123456789.0, 0.1, 100.0, 1e6,
			5e-324, math.MaxFloat64, 2.5, 0.125, 1e100, float32(1.1), float32(-2.5e10), float32(16777216),
			math.NaN(), math.Inf(1), math.Inf(-1), float32(math.Inf(-1))},
		"string": {"", "hello", str, "\x00\x7f\xff", "a\tb`c", "\u00a0\u200b\ue000\U0010ffff\U000e0001",
			"\ufeff", "日本語", "\u0378\u0600\u00ad", "\"quote\" and \\", "\xe2\x82", "\x80\x80abc",
			"tab\tonly"},
		"bytes":     {[]byte(nil), []byte("\x00\xffab"), []byte("héllo")},
		"bool":      {true, false},
		"list":      {[]string{"a", "héllo"}, []string{}, []int{1, -2, 300}, []float64{1.5, math.NaN(), -0.25}},
		"map":       {map[string]int{"b": 2, "a": -1}, map[int]string{3: "c", -1: "a\n", 20: ""}, map[string]int{}},
		"record":    {Rec{"name", 42}, &Rec{"ref", -7}, []Rec{{"a", 1}, {"b\x00", 2}}},
		"duration":  {time.Duration(0), 1500 * time.Millisecond, -90 * time.Second, time.Duration(1)},
		"nil":       {nil, nilError{}, (*Rec)(nil), (*string)(nil)},
		"error":     {errors.New("it failed\n")},
		"pointer":   {},
		"composite": {},
	}
}

// verbsFor leaves out what is not compared: addresses (%p of a reference, a list or a map),
// the type names of errors, and errors under verbs that print Go's own error value.
func verbsFor(kind string) string {
	switch kind {
	case "list", "map", "bytes":
		return strings.ReplaceAll(allVerbs, "p", "")
	case "record":
		return strings.ReplaceAll(allVerbs, "p", "")
	case "error":
		return "vsqxX"
	}
	return allVerbs
}

func fixedCases() []tcase {
	var out []tcase
	vals := fixedValues()
	for _, kind := range []string{"int", "float", "string", "bytes", "bool", "list", "map", "record", "duration", "nil", "error"} {
		for _, v := range vals[kind] {
			for _, verb := range verbsFor(kind) {
				if kind == "record" && verb == 'p' {
					continue
				}
				for _, sp := range specs() {
					if verb == 'v' && strings.Contains(sp, "#") {
						continue // the Go-syntax form is not supported
					}
					out = append(out, tcase{"fixed/" + kind, sp + string(verb), []any{v}})
				}
			}
		}
	}
	// Mistakes and the forms around the verbs.
	misc := []tcase{
		{"mistakes", "%d %d", []any{1}},
		{"mistakes", "%d", []any{1, "x", nil, 2.5}},
		{"mistakes", "end %", nil},
		{"mistakes", "%-", []any{1}},
		{"mistakes", "%5.", []any{1}},
		{"mistakes", "%!", []any{1}},
		{"mistakes", "%é|%\xff", []any{1, 2}},
		{"mistakes", "%z", []any{"x"}},
		{"mistakes", "100%% %v", []any{1}},
		{"mistakes", "%*d|%-*d|%*d", []any{5, 42, 5, 42, -5, 42}},
		{"mistakes", "%*d", []any{"5", 42}},
		{"mistakes", "%.*f|%.*f", []any{2, 3.14159, -1, 3.14159}},
		{"mistakes", "%*d", []any{uint8(3), 1}},
		{"mistakes", "%*d", []any{10000000, 1}},
		{"mistakes", "%99999999d", []any{1}},
		{"mistakes", "%.99999999d", []any{1}},
		{"mistakes", "%3.*x", []any{1.5, 255}},
		{"mistakes", "%v", nil},
		{"mistakes", "%d", []any{1, nilError{}, (*Rec)(nil)}},
	}
	out = append(out, misc...)
	return out
}

// The departures a first comparison found, each a named class of rows.
func classCases() []tcase {
	nan, inf := math.NaN(), math.Inf(1)
	var out []tcase
	add := func(class, format string, args ...any) { out = append(out, tcase{class, format, args}) }
	for _, f := range []string{"%v", "%f", "%.2f", "%e", "%g", "%8.3f", "%08f", "%-8v|", "%+v", "%+f", "% f", "%x", "%08.2e", "%#g"} {
		add("nan-inf", f, nan)
		add("nan-inf", f, inf)
		add("nan-inf", f, -inf)
		add("nan-inf", f, float32(-inf))
	}
	for _, f := range []string{"%+d", "% d", "%+x", "% x", "%+f", "% f", "%+.2e", "% g", "%+g", "%+08.3f", "% 08d"} {
		add("plus-space", f, 42)
		add("plus-space", f, uint64(42))
		add("plus-space", f, 3.5)
		add("plus-space", f, -3.5)
	}
	for _, s := range []string{"\u00a0", "\u200b", "\ue000", "\U000f0000", "\u0378", "\U000e0001", "\u2028", "\u00ad", "\ufeff", "\u0600", "é", "\U0001f600", "\u3000"} {
		add("q-printable", "%q", s)
		add("q-printable", "%q", []byte(s))
	}
	for _, s := range []string{"héllo", "\U0001f600", "\x00\xff", "tab\t"} {
		add("plus-q", "%+q", s)
		add("sharp-q", "%#q", s)
		add("sharp-q", "%#+q", s)
	}
	add("sharp-q", "%#q", "back`quote")
	add("sharp-q", "%#q", "\ufeff")
	for _, f := range []string{"%x", "%X", "%#x", "%# x", "% x", "%#X", "% X", "%.2x", "%#.3x", "%# .1X", "%10x", "%-10x|", "%010x", "%# 20x"} {
		add("hex-text", f, "héllo")
		add("hex-text", f, []byte("\x00\xff\x10"))
		add("hex-text", f, "")
	}
	for _, f := range []string{"%.3s", "%.3q", "%.0s", "%.1q", "%.2s", "%5.3s|"} {
		add("prec-chars", f, "héllo wörld")
		add("prec-chars", f, "\xff\xfeabc")
		add("prec-chars", f, []byte("日本語"))
	}
	for _, f := range []string{"%6s|", "%-6s|", "%6q|", "%3c|", "%6v|"} {
		add("width-chars", f, "héé")
		add("width-chars", f, "\xff\xfe")
		add("width-chars", f, "\x80a")
		add("width-chars", f, '日')
	}
	for _, f := range []string{"%.3d", "%.0d", "%5.0d|", "%.5x", "%08.3d", "%+.3d", "%#.3o", "%.3b", "%-8.4d|"} {
		add("int-prec", f, 42)
		add("int-prec", f, 0)
		add("int-prec", f, -7)
	}
	for _, f := range []string{"%05v", "%05v", "%-05v|", "%05d", "%+05v"} {
		add("zero-v", f, 42)
		add("zero-v", f, -42)
		add("zero-v", f, 2.5)
		add("zero-v", f, "ab")
		add("zero-v", f, true)
	}
	for _, v := range []any{'a', 0x1F600, '\n', 0x10FFFF + 5, -1, '\'', 0xD800, uint8('"')} {
		add("q-int", "%q", v)
		add("q-int", "%+q", v)
		add("q-int", "%#q", v)
		add("q-int", "%#U", v)
	}
	for _, v := range []any{1.0, -0.5, 3.14159, 1e-300, 5e-324, float32(0.1), 0.0} {
		add("x-float", "%x", v)
		add("x-float", "%X", v)
		add("x-float", "%.3x", v)
		add("x-float", "%#x", v)
		add("x-float", "%b", v)
		add("x-float", "%.0x", v)
	}
	for _, f := range []string{"%6v", "%-4v|", "%05d", "%x", "%q", "%+v", "%+d", "%.1f", "%6.2f", "%#x", "%3s"} {
		add("width-per-element", f, []int{1, -2, 300})
		add("width-per-element", f, []string{"a", "bc"})
		add("width-per-element", f, map[string]int{"k": 1, "key": 22})
		add("width-per-element", f, Rec{"n", 5})
		add("width-per-element", f, &Rec{"p", -5})
		add("width-per-element", f, []float64{1.5, -2})
	}
	for _, f := range []string{"%v", "%s", "%d", "%p", "%x", "%q", "%5v|", "%T", "%05v"} {
		add("nil-values", f, nil)
		add("nil-values", f, nilError{})
		add("nil-values", f, (*Rec)(nil))
	}
	return out
}

// Random floats (all bit patterns, and round numbers) and random texts (invalid UTF-8,
// non-printable and unassigned characters) under random flags.
func randomCases(r *rand.Rand) []tcase {
	var out []tcase
	flagChars := "+-# 0"
	spec := func(verbs string) string {
		var b strings.Builder
		b.WriteByte('%')
		for i := 0; i < 5; i++ {
			if r.Intn(4) == 0 {
				b.WriteByte(flagChars[r.Intn(len(flagChars))])
			}
		}
		if r.Intn(2) == 0 {
			b.WriteString(strconv.Itoa(r.Intn(30)))
		}
		if r.Intn(2) == 0 {
			b.WriteString("." + strconv.Itoa(r.Intn(25)))
		}
		verb := verbs[r.Intn(len(verbs))]
		if verb == 'v' {
			// the Go-syntax form is not supported
			return strings.ReplaceAll(b.String(), "#", "") + "v"
		}
		b.WriteByte(verb)
		return b.String()
	}
	for i := 0; i < 2500; i++ {
		var v any
		switch r.Intn(5) {
		case 0:
			v = math.Float64frombits(r.Uint64())
		case 1:
			v = float64(r.Intn(2000000)-1000000) / math.Pow(10, float64(r.Intn(12)))
		case 2:
			v = r.NormFloat64() * math.Pow(10, float64(r.Intn(60)-30))
		case 3:
			v = math.Float32frombits(r.Uint32())
		default:
			v = float32(r.NormFloat64() * math.Pow(10, float64(r.Intn(20)-10)))
		}
		out = append(out, tcase{"random/float", spec("vfeEgGxXbF"), []any{v}})
	}
	for i := 0; i < 2500; i++ {
		n := r.Intn(12)
		var b []byte
		for j := 0; j < n; j++ {
			switch r.Intn(6) {
			case 0:
				b = append(b, byte(r.Intn(256)))
			case 1:
				b = append(b, byte(r.Intn(128)))
			case 2:
				b = utf8.AppendRune(b, rune(r.Intn(0x3000)))
			case 3:
				b = utf8.AppendRune(b, rune(r.Intn(0x110000)))
			case 4:
				b = utf8.AppendRune(b, rune(0x1F000+r.Intn(0x1000)))
			default:
				b = append(b, "\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf"[r.Intn(9)])
			}
		}
		var v any = string(b)
		if r.Intn(4) == 0 {
			v = b
		}
		out = append(out, tcase{"random/text", spec("vsqxX"), []any{v}})
	}
	for i := 0; i < 1500; i++ {
		var v any
		switch r.Intn(4) {
		case 0:
			v = int(r.Uint64())
		case 1:
			v = r.Intn(0x110100)
		case 2:
			v = uint64(r.Uint64())
		default:
			v = int32(r.Intn(1 << 20))
		}
		out = append(out, tcase{"random/int", spec("vdbcoOqxXU"), []any{v}})
	}
	return out
}

func table(w io.Writer) {
	cases := append(fixedCases(), classCases()...)
	cases = append(cases, randomCases(rand.New(rand.NewSource(16)))...)
	for _, c := range cases {
		enc := make([]string, len(c.args))
		for i, a := range c.args {
			enc[i] = encode(a)
		}
		got := fmt.Sprintf(c.format, goArgs(c.args)...)
		fmt.Fprintf(w, "%s\t%s\t%s\t%s\n", c.class, hexs(c.format), strings.Join(enc, " "), hexs(got))
	}
}

func isprint(w io.Writer) {
	lo := rune(-1)
	for r := rune(0x100); r <= utf8.MaxRune+1; r++ {
		p := r <= utf8.MaxRune && strconv.IsPrint(r)
		if p && lo < 0 {
			lo = r
		}
		if !p && lo >= 0 {
			fmt.Fprintf(w, "{0x%X, 0x%X},\n", lo, r-1)
			lo = -1
		}
	}
}

// The agent's options, as its command line declares them.
func flags(w io.Writer) {
	fs := flag.NewFlagSet("agent", flag.ContinueOnError)
	fs.SetOutput(w)
	fs.String("f", "agent.yml", "agent configuration file")
	fs.Bool("initdev", false, "Initialize with development default values")
	fs.String("setkeypass", "", "<private key filename> - prompt")
	fs.Bool("on", true, "starts on")
	fs.Bool("v", false, "two\nlines")
	fs.String("quoted", "a \"b\"\n", "a default that needs quoting")
	fs.PrintDefaults()
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: fmtref table|isprint|flags")
		os.Exit(2)
	}
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	switch os.Args[1] {
	case "table":
		table(w)
	case "isprint":
		isprint(w)
	case "flags":
		flags(w)
	default:
		fmt.Fprintln(os.Stderr, "unknown command", os.Args[1])
		os.Exit(2)
	}
}
