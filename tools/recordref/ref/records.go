package main

import "time"

// The records of the data model as the collector declares them: the change-record envelope,
// the monitor configuration with its devices, credentials, services and monitors, and the
// device validation request and result. The C++ side uses its own records (records.cpp).

type EncryptedString string
type RegexString string
type MergeIDType string
type CredentialType int64
type AddressType int64

type DeviceConfig struct {
	DeviceID          string
	UnamangedDeviceID string
	AliasID           string
	MergeID           MergeIDType
	CollectorID       string
	CollectorAddr     string
	OSPlatform        string
	OSVersion         string
	OSArch            string
	Distribution      string
	Addr              string
	AddrType          AddressType
	ConnType          string
	DeviceType        string
	DeviceProtocol    string
	Properties        map[string]string
	ContainerID       string
	ContainerName     string
	ContainerImage    string
	ContainerProtocol string
	ContainerHostID   MergeIDType
	PrivilegeType     string
	PrivilegeCommand  string
	PromptRegex       string
	HostPrivilegeType string
	NoBash            bool
	Host              string
	Tag               []string
}

type AWSConfig struct {
	Region    string
	Partition string
	AccountID string
}

type AccessConfig struct {
	AccessID       string
	CredentialType CredentialType
	Name           string
	Username       string
	Networks       []string
	Password       EncryptedString
	Privileged     EncryptedString
	Priority       int64
	AWS            AWSConfig
	SSHShell       bool
	SNMPPort       int64
	Automation     bool
	KeyFile        string
}

type ConfigVar struct {
	Name        string
	Value       EncryptedString
	Default     string
	Description string
	Required    bool
	Encrypted   bool
}

type MonitoredFiles struct {
	Paths           []string
	IgnoreFiles     []string
	Sudo            bool
	AwkDefaultPrint bool
}

type Command struct {
	Label               string
	LabelMax            int64
	CommandLine         string
	Disable             bool
	Path                string
	TimeoutType         string
	Timeout             time.Duration
	SkipGetPrompt       bool
	Sudo                bool
	ShellModeOnly       bool
	SortOutput          bool
	ExecOn              string
	ExecStdinType       string
	Start               RegexString
	StartInclude        bool
	End                 RegexString
	EndInclude          bool
	AwkDefaultPrint     bool
	ParamRegex          []RegexString
	ParamLoop           bool
	ParamLoopNewContext bool
	IgnoreError         []RegexString
	IgnoreEmptyContent  bool
	StatusInit          string
}

type CommandSequence struct {
	Name          string
	Commands      []Command
	Disable       bool
	RetentionType string
}

type MonitoredReg struct {
	HKey  string
	Path  string
	Field string
}

type ServiceConfig struct {
	ServiceID         string
	Name              string
	Owner             string
	Version           int64
	Alias             string
	Interval          time.Duration
	ConfigVars_flat   map[string]ConfigVar
	NoShare           bool
	GlobalShare       bool
	GlobalActiveShare bool
	Timeout           time.Duration
	MonitoredFiles    MonitoredFiles
	CommandSeqs       []CommandSequence
	MonitoredRegs     []MonitoredReg
}

type RealMonitorConfigVars struct {
	ConfigMap_flat  map[string]EncryptedString
	RepoMap_flat    map[string]EncryptedString
	EnvMap_flat     map[string]string
	ProcessMap_flat map[string]string
}

type RealMonitorConfig struct {
	MonitorID string
	UpdatedAt time.Time
	StartAt   time.Time
	Interval  time.Duration
	ServiceID string
	DeviceID  string
	AccessID  string
	Vars      RealMonitorConfigVars
}

type MonitorDNS struct {
	DNSName     string
	Disabled    bool
	References  []string
	CollectorID string
}

type MonitorDNSConfig struct {
	MonitorDNS
	MonitorID string
	UpdatedAt time.Time
	StartAt   time.Time
}

type RealMonitorConfigResponse struct {
	LastChecked time.Time
	Monitors    []RealMonitorConfig
	Services    []ServiceConfig
	Devices     []DeviceConfig
	Accesses    []AccessConfig
	MonitorDNSs []MonitorDNSConfig
	InvalidJobs []MonitorJob
	Settings    map[string]EncryptedString
}

type MsgDeviceValidationOptions struct {
	Interval             time.Duration
	Force                bool
	DebugLogging         bool
	Tags                 []TagDetail
	DeviceTags           map[string]string
	ChangeRequestIDs     []string
	ChangeValidationType string
	CompletedNameOwners  map[string]struct{}
	Vars                 RealMonitorConfigVars
	AllowAlreadyManaged  bool
}

type ValidationDevice struct {
	Device         *DeviceConfig
	Access         *AccessConfig
	ManualAccessID bool
}

type MsgDeviceValidation struct {
	ValidationDevice
	Accesses  []*AccessConfig
	RequestAt time.Time
	MsgDeviceValidationOptions
}

type Software struct {
	Name    string
	Version string
}

type Process struct {
	Pid         string
	CommandLine string
}

type Listener struct {
	LocalPort string
	Transport string
}

type Container struct {
	ContainerID    string
	Name           string
	Addr           string
	Image          string
	Protocol       string
	DeviceType     string
	MergeID        string
	OSPlatform     string
	OSVersion      string
	OSArch         string
	Distribution   string
	Hostnames      []string
	IPAddrs        []string
	VirtualIPAddrs []string
	MACAddrs       []string
	ConfigVars     map[string]string
}

type DeviceValidationResult struct {
	TestRequestID     string
	StartTime         time.Time
	Duration          time.Duration
	Err               string
	SkipDeviceUpdate  bool
	Status            bool
	StatusDetail      string
	DeviceID          string
	UnmanagedDeviceID string
	DeviceAddr        string
	DeviceType        string
	DeviceProtocol    string
	DevicePort        int64
	ConnType          string
	AccessID          string
	ManualAccessID    bool
	CredentialType    CredentialType
	MergeID           MergeIDType
	ContainerID       string
	CmdbID            string
	Host              string
	PromptRegex       string
	NoBash            bool
	MsgDeviceValidationOptions
	OSType           string
	OSArch           string
	OSVersion        string
	Distribution     string
	PrivilegeType    string
	PrivilegeCommand string
	Environment      map[string]string
	Software         []Software
	Processes        []Process
	Listeners        []Listener
	Containers       []Container
	Hostnames        []string
	IPAddrs          []string
	VirtualIPAddrs   []string
	MACAddrs         []string
}

// ---------------------------------------------------------------------------------------------
// The values; records.cpp builds the same ones.

var realAt = time.Date(2024, 6, 10, 8, 30, 15, 250000000, time.UTC)

// The change records of the data model: the same values as the stand-in shapes.
func realChangeResult() ChangeDataResult {
	v := changeResult()
	v.Token = "tok-7c1e"
	v.ChangeDatas[1].AliasID = "alias-core-sw-01"
	v.ChangeDatas[1].Violations = []PolicyViolation{{PolicyName: "no-telnet",
		PolicyNameOwner: "no-telnet#system", PolicyVersion: "2", PolicyRule: "telnet disabled"}}
	v.ChangeDatas[1].Issue = true
	v.ChangeDatas[1].CustomTable = CustomTypeTable{Name: "Ports", Headings: []string{"port", "state"},
		Values: []map[string]string{{"port": "22", "state": "open"}, {"port": "23", "state": "closed"}}}
	return v
}

func realDevice() DeviceConfig {
	return DeviceConfig{
		DeviceID: "dev-0001", AliasID: "alias-core-sw-01", MergeID: "00:11:22:33:44:55;00:11:22:33:44:56",
		CollectorID: "col-9", CollectorAddr: "10.0.0.5", OSPlatform: "ios", OSVersion: "15.2",
		OSArch: "x86_64", Distribution: "ubuntu", Addr: "10.1.2.3", AddrType: 1, ConnType: "shell",
		DeviceType: "network", DeviceProtocol: "ssh",
		Properties:  map[string]string{"sshport": "22,2222", "maxconnections": "3"},
		ContainerID: "c0ffee", ContainerName: "web", ContainerImage: "nginx:1.25",
		ContainerProtocol: "docker", ContainerHostID: "00:aa:bb:cc:dd:ee", PrivilegeType: "sudo",
		PrivilegeCommand: "sudo -S", PromptRegex: `[#>$]\s*$`, HostPrivilegeType: "enable",
		NoBash: true, Host: "core-sw-01.example.net", Tag: []string{"prod", "core"},
	}
}

func realAccess() AccessConfig {
	return AccessConfig{
		AccessID: "acc-1", CredentialType: 1, Name: "netops", Username: "admin",
		Networks: []string{"10.0.0.0/8", "192.168.1.0/24"}, Password: "ENC(aGVsbG8=)",
		Privileged: "enable-secret", Priority: 2,
		AWS:      AWSConfig{Region: "eu-west-1", Partition: "aws", AccountID: "123456789012"},
		SSHShell: true, SNMPPort: 161, Automation: true, KeyFile: "/etc/keys/netops.pem",
	}
}

func realService() ServiceConfig {
	return ServiceConfig{
		ServiceID: "svc-1", Name: "running-config", Owner: "system", Version: 3, Alias: "rc",
		Interval: 15 * time.Minute,
		ConfigVars_flat: map[string]ConfigVar{"mode": {Name: "mode", Value: "full", Default: "short",
			Description: "output mode", Required: true, Encrypted: true}},
		NoShare: true, GlobalShare: true, GlobalActiveShare: true, Timeout: 90 * time.Second,
		MonitoredFiles: MonitoredFiles{Paths: []string{"/etc/ssh/sshd_config"},
			IgnoreFiles: []string{"*.bak"}, Sudo: true, AwkDefaultPrint: true},
		CommandSeqs: []CommandSequence{{Name: "show", Disable: true, RetentionType: "ops",
			Commands: []Command{{Label: "rc", LabelMax: 4, CommandLine: "show running-config",
				Disable: true, Path: "/bin", TimeoutType: "idle", Timeout: 30 * time.Second,
				SkipGetPrompt: true, Sudo: true, ShellModeOnly: true, SortOutput: true,
				ExecOn: "host", ExecStdinType: "none", Start: "^Building", StartInclude: true,
				End: "^end$", EndInclude: true, AwkDefaultPrint: true,
				ParamRegex: []RegexString{`(\d+)`}, ParamLoop: true, ParamLoopNewContext: true,
				IgnoreError: []RegexString{"% Invalid"}, IgnoreEmptyContent: true,
				StatusInit: "success"}}}},
		MonitoredRegs: []MonitoredReg{{HKey: "HKLM", Path: `SOFTWARE\Vendor`, Field: "Version"}},
	}
}

func realMonitorVars() RealMonitorConfigVars {
	return RealMonitorConfigVars{
		ConfigMap_flat:  map[string]EncryptedString{"mode": "full"},
		RepoMap_flat:    map[string]EncryptedString{"repo": "ENC(cmVwbw==)"},
		EnvMap_flat:     map[string]string{"PATH": "/usr/bin:/bin"},
		ProcessMap_flat: map[string]string{"sshd#22#tcp": "/usr/sbin/sshd -D"},
	}
}

func realConfigResponse() RealMonitorConfigResponse {
	return RealMonitorConfigResponse{
		LastChecked: realAt,
		Monitors: []RealMonitorConfig{{MonitorID: "mon-1", UpdatedAt: realAt,
			StartAt: realAt.Add(time.Minute), Interval: 15 * time.Minute, ServiceID: "svc-1",
			DeviceID: "dev-0001", AccessID: "acc-1", Vars: realMonitorVars()}},
		Services: []ServiceConfig{realService()},
		Devices:  []DeviceConfig{realDevice()},
		Accesses: []AccessConfig{realAccess()},
		MonitorDNSs: []MonitorDNSConfig{{MonitorDNS: MonitorDNS{DNSName: "core-sw-01.example.net",
			Disabled: true, References: []string{"dev-0001"}, CollectorID: "col-9"},
			MonitorID: "mon-dns-1", UpdatedAt: realAt, StartAt: realAt.Add(time.Hour)}},
		InvalidJobs: []MonitorJob{{Type: "monitorfile", MonitorID: "mon-9", UpdatedAt: realAt,
			Invalid: true, Agent: true, AgentAddr: "10.1.2.4"}},
		Settings: map[string]EncryptedString{"loglevel": "debug", "apikey": "ENC(a2V5)"},
	}
}

func realOptions() MsgDeviceValidationOptions {
	return MsgDeviceValidationOptions{
		Interval: time.Hour, Force: true, DebugLogging: true,
		Tags:                 []TagDetail{{Name: "prod", TagType: "device", ChangeRequestID: "CR-1"}},
		DeviceTags:           map[string]string{"10.1.2.3#": "prod,core"},
		ChangeRequestIDs:     []string{"CR-1", "CR-2"},
		ChangeValidationType: "planned",
		CompletedNameOwners:  map[string]struct{}{"running-config#system": {}},
		Vars:                 realMonitorVars(),
		AllowAlreadyManaged:  true,
	}
}

func realDeviceValidation() MsgDeviceValidation {
	d, a := realDevice(), realAccess()
	b := realAccess()
	b.AccessID, b.Name, b.CredentialType = "acc-2", "fallback", 0
	return MsgDeviceValidation{
		ValidationDevice:           ValidationDevice{Device: &d, Access: &a, ManualAccessID: true},
		Accesses:                   []*AccessConfig{&a, &b},
		RequestAt:                  realAt,
		MsgDeviceValidationOptions: realOptions(),
	}
}

func realValidationResult() DeviceValidationResult {
	return DeviceValidationResult{
		TestRequestID: "req-42", StartTime: realAt, Duration: 2500 * time.Millisecond,
		Err: "one credential failed", SkipDeviceUpdate: true, Status: true,
		StatusDetail: "Login succeeded", DeviceID: "dev-0001", UnmanagedDeviceID: "um-7",
		DeviceAddr: "10.1.2.3", DeviceType: "server", DeviceProtocol: "ssh", DevicePort: 2222,
		ConnType: "shell", AccessID: "acc-1", ManualAccessID: true, CredentialType: 1,
		MergeID: "00:11:22:33:44:55", ContainerID: "c0ffee", CmdbID: "cmdb-3",
		Host: "core-sw-01.example.net", PromptRegex: `\$ $`, NoBash: true,
		MsgDeviceValidationOptions: realOptions(),
		OSType:                     "linux", OSArch: "x86_64", OSVersion: "22.04", Distribution: "ubuntu",
		PrivilegeType: "sudo", PrivilegeCommand: "sudo -S",
		Environment: map[string]string{"LANG": "C.UTF-8", "HOME": "/root"},
		Software:    []Software{{Name: "openssh", Version: "8.9"}, {Name: "nginx", Version: "1.25"}},
		Processes:   []Process{{Pid: "1", CommandLine: "/sbin/init"}},
		Listeners:   []Listener{{LocalPort: "22", Transport: "tcp"}},
		Containers: []Container{{ContainerID: "c0ffee", Name: "web", Addr: "172.17.0.2",
			Image: "nginx:1.25", Protocol: "docker", DeviceType: "container", MergeID: "02:42:ac:11:00:02",
			OSPlatform: "linux", OSVersion: "12", OSArch: "x86_64", Distribution: "debian",
			Hostnames: []string{"web"}, IPAddrs: []string{"172.17.0.2"},
			VirtualIPAddrs: []string{"172.17.0.100"}, MACAddrs: []string{"02:42:ac:11:00:02"},
			ConfigVars: map[string]string{"port": "80"}}},
		Hostnames:      []string{"core-sw-01"},
		IPAddrs:        []string{"10.1.2.3", "fe80::1"},
		VirtualIPAddrs: []string{"10.1.2.100"},
		MACAddrs:       []string{"00:11:22:33:44:55"},
	}
}
