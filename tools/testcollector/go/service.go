package main

import (
	"context"
	"errors"
	"fmt"

	"google.golang.org/grpc"
)

// RequestMsg and ResponseMsg are the two envelope messages of agent.proto, marshalled by hand
// in the protocol-buffer wire format so that the peer needs no generated code.
type RequestMsg struct {
	Type    string
	Body    []byte
	Traceid string
}

type ResponseMsg struct {
	Type   string
	Status bool
	Body   []byte
}

func appendVarint(b []byte, v uint64) []byte {
	for v >= 0x80 {
		b = append(b, byte(v)|0x80)
		v >>= 7
	}
	return append(b, byte(v))
}

func appendBytesField(b []byte, num int, v []byte) []byte {
	if len(v) == 0 {
		return b
	}
	b = appendVarint(b, uint64(num<<3|2))
	b = appendVarint(b, uint64(len(v)))
	return append(b, v...)
}

func readVarint(b []byte) (uint64, int, error) {
	var v uint64
	for i := 0; i < len(b) && i < 10; i++ {
		v |= uint64(b[i]&0x7f) << (7 * uint(i))
		if b[i] < 0x80 {
			return v, i + 1, nil
		}
	}
	return 0, 0, errors.New("bad varint")
}

// walkFields calls f for each field; f gets the number, wire type, varint value and bytes.
func walkFields(b []byte, f func(num int, wt int, v uint64, data []byte)) error {
	for len(b) > 0 {
		tag, n, err := readVarint(b)
		if err != nil {
			return err
		}
		b = b[n:]
		num, wt := int(tag>>3), int(tag&7)
		switch wt {
		case 0:
			v, n, err := readVarint(b)
			if err != nil {
				return err
			}
			b = b[n:]
			f(num, wt, v, nil)
		case 2:
			l, n, err := readVarint(b)
			if err != nil || uint64(len(b)-n) < l {
				return errors.New("bad length")
			}
			f(num, wt, 0, b[n:n+int(l)])
			b = b[n+int(l):]
		case 1:
			if len(b) < 8 {
				return errors.New("short fixed64")
			}
			b = b[8:]
		case 5:
			if len(b) < 4 {
				return errors.New("short fixed32")
			}
			b = b[4:]
		default:
			return fmt.Errorf("wire type %d", wt)
		}
	}
	return nil
}

type envelopeCodec struct{}

func (envelopeCodec) Name() string { return "proto" }

func (envelopeCodec) Marshal(v interface{}) ([]byte, error) {
	switch m := v.(type) {
	case *RequestMsg:
		b := appendBytesField(nil, 1, []byte(m.Type))
		b = appendBytesField(b, 2, m.Body)
		return appendBytesField(b, 3, []byte(m.Traceid)), nil
	case *ResponseMsg:
		b := appendBytesField(nil, 1, []byte(m.Type))
		if m.Status {
			b = append(b, 0x10, 1)
		}
		return appendBytesField(b, 3, m.Body), nil
	}
	return nil, fmt.Errorf("cannot marshal %T", v)
}

func (envelopeCodec) Unmarshal(data []byte, v interface{}) error {
	switch m := v.(type) {
	case *RequestMsg:
		return walkFields(data, func(num, wt int, x uint64, d []byte) {
			switch {
			case num == 1 && wt == 2:
				m.Type = string(d)
			case num == 2 && wt == 2:
				m.Body = append([]byte(nil), d...)
			case num == 3 && wt == 2:
				m.Traceid = string(d)
			}
		})
	case *ResponseMsg:
		return walkFields(data, func(num, wt int, x uint64, d []byte) {
			switch {
			case num == 1 && wt == 2:
				m.Type = string(d)
			case num == 2 && wt == 0:
				m.Status = x != 0
			case num == 3 && wt == 2:
				m.Body = append([]byte(nil), d...)
			}
		})
	}
	return fmt.Errorf("cannot unmarshal %T", v)
}

type agentService interface {
	Request(*RequestMsg) (*ResponseMsg, error)
	Register(req *RequestMsg, send func(*RequestMsg) error, done <-chan struct{}) error
}

func registerAgentService(gs *grpc.Server, impl agentService) {
	desc := grpc.ServiceDesc{
		ServiceName: "agent.Agent",
		HandlerType: (*agentService)(nil),
		Methods: []grpc.MethodDesc{{
			MethodName: "Request",
			Handler: func(srv interface{}, ctx context.Context, dec func(interface{}) error,
				_ grpc.UnaryServerInterceptor) (interface{}, error) {
				in := new(RequestMsg)
				if err := dec(in); err != nil {
					return nil, err
				}
				return srv.(agentService).Request(in)
			},
		}},
		Streams: []grpc.StreamDesc{{
			StreamName:    "Register",
			ServerStreams: true,
			Handler: func(srv interface{}, stream grpc.ServerStream) error {
				in := new(RequestMsg)
				if err := stream.RecvMsg(in); err != nil {
					return err
				}
				send := func(m *RequestMsg) error { return stream.SendMsg(m) }
				return srv.(agentService).Register(in, send, stream.Context().Done())
			},
		}},
		Metadata: "agent.proto",
	}
	gs.RegisterService(&desc, impl)
}
