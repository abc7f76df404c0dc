package main

import (
	"math"
	"time"
)

// The record shapes of the test vectors. The C++ side (shapes.h) declares the same shapes
// with the same field names and builds the same values.

type Item struct {
	Name string
	N    int64
}

type NamedText string
type Level int

type Scalars struct {
	B     bool
	I     int
	I8    int8
	I16   int16
	I32   int32
	I64   int64
	U     uint64
	U8    uint8
	F     float64
	S     string
	Named NamedText
	E     Level
	D     time.Duration
	Bytes []byte
}

type Times struct {
	UTC     time.Time
	East    time.Time
	West    time.Time
	Seconds time.Time
	Zero    time.Time
	Old     time.Time
	Far     time.Time
	Opt     *time.Time
	Durs    []time.Duration
}

type Lists struct {
	Strs   []string
	Items  []Item
	Refs   []*Item
	Ints   []int64
	Nested [][]string
	Empty  []string
	Times  []time.Time
}

type Maps struct {
	Text   map[string]string
	Ints   map[string]int64
	Items  map[string]Item
	Refs   map[string]*Item
	Nested map[string]map[string]string
	Set    map[string]struct{}
	Keys   map[int64]string
	Empty  map[string]string
}

type Base struct {
	ID    string
	Level Level
}

type Outer struct {
	Name string
	Base
	Inner     Item
	Ptr       *Item
	Absent    *Item
	ZeroInner Item
	PtrZero   *Item
}

type Node struct {
	Name     string
	Children []Node
	Next     *Node
	Index    map[string]*Node
}

// What the sender knows beyond the receiver: fields of every kind, interfaces included.
type Wide struct {
	Keep      string
	Iface     interface{}
	IfaceTime interface{}
	Arr       [3]int
	Cplx      complex128
	F32       float32
	Extra     map[string][]Item
	Ptr       *Item
	Bytes     []byte
	When      time.Time
	Ifaces    []interface{}
	Deep      []map[string]Node
	Tail      int64
}

// What the receiver knows beyond the sender.
type Narrow struct {
	Keep  string
	Other []Item
	Tail  int64
}

// The change record and its envelope, with the field names of the link.
type TagDetail struct {
	Name            string
	TagType         string
	ChangeRequestID string
}

type TagEntry struct {
	Tag            []string
	TagDetail_flat map[string]TagDetail
}

type PolicyViolation struct {
	PolicyName      string
	PolicyNameOwner string
	PolicyVersion   string
	PolicyAlias     string
	PolicyRule      string
}

type ChangeGatewayData struct {
	Address           string
	ContainerID       string
	ServiceName       string
	ServiceOwner      string
	ServiceVersion    int64
	Resource          string
	EntryID           string
	ConfigKey         string
	ServiceAlias      string
	AliasID           string
	MergeID           string
	ContainerImage    string
	ContainerName     string
	ChangeType        string
	ValidationType    string
	RetentionType     string
	Attribution       []string
	Timestamp         time.Time
	ModifiedAt        time.Time
	Filetype          string
	Permission        string
	Owner             string
	Group             string
	Security          string
	Size              int64
	Checksum          string
	AccountID         string
	Content           string
	DiffContent       string
	DiffSize          int64
	Status            string
	Protocol          string
	CloudResourceName string
	OSPlatform        string
	OSVersion         string
	OSArch            string
	Distribution      string
	Host              string
	TagEntry
	ChangeRequestID []string
	Issue           bool
	Violations      []PolicyViolation
}

type CustomTypeList struct {
	Name   string
	Values []string
}

type CustomTypeTable struct {
	Name     string
	Headings []string
	Values   []map[string]string
}

type InternalData struct {
	CommandLine        string
	CollectorID        string
	ChangedFields      []string
	ThreadID           string
	ChecksumMasked     string
	CollectionDuration time.Duration
	CustomType         string
	CustomString       string
	CustomMap          map[string]string
	CustomList         CustomTypeList
	CustomTable        CustomTypeTable
	ChangeTraceID      string
	MonitoredAt        time.Time
	AccessName         string
	Sudo               bool
	ConnType           string
	ParserRule         string
}

type PreviousData struct {
	PrevEntryID    string
	PrevTimestamp  time.Time
	PrevModifiedAt time.Time
	PrevFiletype   string
	PrevPermission string
	PrevOwner      string
	PrevGroup      string
	PrevSecurity   string
	PrevSize       int64
	PrevChecksum   string
	PrevContent    string
}

type ConfigData struct {
	ChangeGatewayData
	InternalData
}

type ChangeData struct {
	ConfigData
	PreviousData
	Raw string
}

type ChangeDataResult struct {
	Token       string
	ChangeDatas []*ChangeData
}

type MonitorConfigVars struct {
	ConfigMap_flat  map[string]string
	RepoMap_flat    map[string]string
	EnvMap_flat     map[string]string
	ProcessMap_flat map[string]string
}

type MonitorConfig struct {
	MonitorID string
	UpdatedAt time.Time
	StartAt   time.Time
	Interval  time.Duration
	ServiceID string
	DeviceID  string
	AccessID  string
	Vars      MonitorConfigVars
}

type MonitorJob struct {
	Type      string
	MonitorID string
	UpdatedAt time.Time
	Invalid   bool
	Agent     bool
	AgentAddr string
}

type MonitorConfigResponse struct {
	LastChecked time.Time
	Monitors    []MonitorConfig
	InvalidJobs []MonitorJob
	Settings    map[string]string
}

// ---------------------------------------------------------------------------------------------
// The values.

var (
	zIST = time.FixedZone("", 5*3600+1800)
	zPDT = time.FixedZone("", -7*3600)
	zLMT = time.FixedZone("", 3600+30)
)

func scalars() Scalars {
	return Scalars{B: true, I: -1, I8: -128, I16: 32767, I32: math.MinInt32, I64: math.MinInt64,
		U: math.MaxUint64, U8: 255, F: -1.5e300, S: "h\u00e9llo\x00\"w\u00f6rld\n", Named: "named",
		E: 3, D: 90*time.Second + 5, Bytes: []byte{0, 1, 255}}
}

func times() Times {
	opt := time.Date(2000, 2, 29, 12, 0, 0, 0, time.UTC)
	return Times{
		UTC:     time.Date(2024, 3, 5, 14, 7, 9, 123456789, time.UTC),
		East:    time.Date(2024, 3, 5, 19, 37, 9, 0, zIST),
		West:    time.Date(2023, 11, 5, 1, 2, 3, 4, zPDT),
		Seconds: time.Date(1900, 1, 1, 0, 0, 0, 0, zLMT),
		Old:     time.Date(1, 1, 1, 0, 0, 1, 0, time.UTC),
		Far:     time.Date(9999, 12, 31, 23, 59, 59, 999999999, time.UTC),
		Opt:     &opt,
		Durs:    []time.Duration{0, -1, math.MaxInt64, 1500 * time.Millisecond},
	}
}

func lists() Lists {
	return Lists{
		Strs:   []string{"a", "", "c"},
		Items:  []Item{{"x", 1}, {}},
		Refs:   []*Item{{"p", 2}, {"q", 0}},
		Ints:   []int64{0, -1, 1 << 40},
		Nested: [][]string{{"a"}, {}, {"b", "c"}},
		Times:  []time.Time{time.Date(2020, 1, 1, 0, 0, 0, 0, time.UTC)},
	}
}

func maps() Maps {
	return Maps{
		Text:   map[string]string{"a": "1", "": "empty key", "b": ""},
		Ints:   map[string]int64{"neg": -7, "zero": 0},
		Items:  map[string]Item{"k": {"n", 5}},
		Refs:   map[string]*Item{"r": {"m", 6}},
		Nested: map[string]map[string]string{"outer": {"in": "v"}, "none": {}},
		Set:    map[string]struct{}{"x": {}, "y": {}},
		Keys:   map[int64]string{-1: "m1", 0: "zero", 1 << 50: "big"},
	}
}

func outer() Outer {
	return Outer{Name: "o", Base: Base{ID: "b1", Level: 2}, Inner: Item{"i", 3},
		Ptr: &Item{"p", 4}, PtrZero: &Item{}}
}

func node() Node {
	return Node{
		Name:     "root",
		Children: []Node{{Name: "a", Children: []Node{{Name: "a1"}}}, {Name: "b"}},
		Next:     &Node{Name: "n", Next: &Node{Name: "nn"}},
		Index:    map[string]*Node{"x": {Name: "xi"}},
	}
}

func wide() Wide {
	return Wide{
		Keep:      "kept",
		Iface:     Item{"in interface", 9},
		IfaceTime: time.Date(2021, 6, 1, 0, 0, 0, 0, time.UTC),
		Arr:       [3]int{1, 2, 3},
		Cplx:      complex(1.5, -2),
		F32:       3.25,
		Extra:     map[string][]Item{"e": {{"e1", 1}}},
		Ptr:       &Item{"ptr", 1},
		Bytes:     []byte("raw"),
		When:      time.Date(2022, 1, 2, 3, 4, 5, 6, zIST),
		Ifaces:    []interface{}{Item{"second", 2}, "text", 7},
		Deep:      []map[string]Node{{"d": node()}},
		Tail:      -42,
	}
}

func narrowFromWide() Narrow { return Narrow{Keep: "kept", Tail: -42} }

func narrow() Narrow {
	return Narrow{Keep: "keep", Other: []Item{{"o", 1}}, Tail: 7}
}

// A change record of realistic size: a few kilobytes of content, a dozen map entries.
func changeData(i int) *ChangeData {
	content := ""
	for j := 0; j < 60; j++ {
		content += "interface GigabitEthernet0/1 description uplink to core mtu 9000\n"
	}
	ts := time.Date(2024, 3, 5, 14, 7, 9, 123456789, time.UTC)
	cd := &ChangeData{}
	g := &cd.ChangeGatewayData
	g.Address = "10.1.2.3"
	g.ServiceName = "running-config"
	g.ServiceOwner = "system"
	g.ServiceVersion = 3
	g.Resource = "show running-config"
	g.EntryID = "7f1c0a52-3c55-4d8e-9b1e-2f0c7d1e9a01"
	g.ConfigKey = "00:11:22:33:44:55#running-config#system#show running-config"
	g.MergeID = "00:11:22:33:44:55"
	g.ChangeType = "update"
	g.ValidationType = "unplanned"
	g.Attribution = []string{"admin", "scheduler"}
	g.Timestamp = ts
	g.ModifiedAt = ts.Add(-time.Hour)
	g.Filetype = "command"
	g.Size = int64(len(content))
	g.Checksum = "9b2f8e1c4d7a6b5e3f2a1c0d9e8f7a6b"
	g.Content = content
	g.Status = "success"
	g.Protocol = "ssh"
	g.OSPlatform = "ios"
	g.OSVersion = "15.2"
	g.Host = "core-sw-01"
	g.Tag = []string{"prod", "core"}
	g.TagDetail_flat = map[string]TagDetail{
		"prod": {Name: "prod", TagType: "device"},
		"core": {Name: "core", TagType: "manual", ChangeRequestID: "CR-1"},
	}
	g.ChangeRequestID = []string{"CR-1"}
	in := &cd.InternalData
	in.CommandLine = "show running-config"
	in.ChangedFields = []string{"checksum", "size"}
	in.CollectionDuration = 1234567 * time.Microsecond
	in.CustomMap = map[string]string{"a": "1", "b": "2", "c": "3", "d": "4", "e": "5", "f": "6",
		"g": "7", "h": "8", "i": "9", "j": "10"}
	in.CustomList = CustomTypeList{Name: "References", Values: []string{"r1", "r2"}}
	in.ChangeTraceID = "1d2c3b4a-5e6f-4a1b-8c2d-3e4f5a6b7c8d"
	in.MonitoredAt = ts
	in.AccessName = "netops"
	in.ConnType = "shell"
	cd.PrevEntryID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"
	cd.PrevTimestamp = ts.Add(-24 * time.Hour)
	cd.PrevSize = int64(len(content)) - 10
	cd.PrevChecksum = "0011223344556677889900aabbccddee"
	cd.Raw = "sameascontent"
	cd.ServiceVersion += int64(i)
	return cd
}

func changeResult() ChangeDataResult {
	return ChangeDataResult{ChangeDatas: []*ChangeData{changeData(0), changeData(1)}}
}

func configResponse() MonitorConfigResponse {
	t := time.Date(2024, 1, 2, 3, 4, 5, 0, time.UTC)
	return MonitorConfigResponse{
		LastChecked: t,
		Monitors: []MonitorConfig{{MonitorID: "m1", UpdatedAt: t, Interval: 5 * time.Minute,
			ServiceID: "s1", DeviceID: "d1", AccessID: "a1",
			Vars: MonitorConfigVars{EnvMap_flat: map[string]string{"PATH": "/bin"}}}},
		InvalidJobs: []MonitorJob{{Type: "monitorfile", MonitorID: "m9", Invalid: true, Agent: true}},
		Settings:    map[string]string{"loglevel": "debug"},
	}
}
