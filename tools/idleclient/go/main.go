// A minimal client of the collector link, for the idle agent's benchmark: it dials the
// collector over TLS as the agent does (the collector's certificate as the only root, the name
// "localhost", a keepalive ping every 60 s also without calls), opens the dispatch stream with a
// registration, prints "registered" once it is sent and then holds the link, reading what is pushed, until its
// standard input closes.
//
//	idleclient -addr HOST:PORT -cert FILE
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"flag"
	"fmt"
	"io"
	"os"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/credentials"
	"google.golang.org/grpc/encoding"
	"google.golang.org/grpc/keepalive"
)

// rawCodec passes messages through as bytes already in the wire format.
type rawCodec struct{}

func (rawCodec) Name() string { return "proto" }
func (rawCodec) Marshal(v interface{}) ([]byte, error) {
	return *(v.(*[]byte)), nil
}
func (rawCodec) Unmarshal(data []byte, v interface{}) error {
	*(v.(*[]byte)) = append((*(v.(*[]byte)))[:0], data...)
	return nil
}

// The envelope with only its type field: field 1, length-delimited.
func request(typ string) []byte {
	return append([]byte{0x0a, byte(len(typ))}, typ...)
}

func main() {
	addr := flag.String("addr", "", "collector address")
	certFile := flag.String("cert", "", "collector certificate")
	flag.Parse()
	encoding.RegisterCodec(rawCodec{})
	pem, err := os.ReadFile(*certFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	conn, err := grpc.Dial(*addr,
		grpc.WithTransportCredentials(credentials.NewTLS(&tls.Config{RootCAs: roots, ServerName: "localhost"})),
		grpc.WithKeepaliveParams(keepalive.ClientParameters{Time: 60 * time.Second,
			Timeout: 3 * time.Second, PermitWithoutStream: true}))
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer conn.Close()
	desc := &grpc.StreamDesc{StreamName: "Register", ServerStreams: true}
	stream, err := conn.NewStream(context.Background(), desc, "/agent.Agent/Register")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	msg := request("register")
	if err := stream.SendMsg(&msg); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if err := stream.CloseSend(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println("registered") // sent: the collector reports when it has taken it
	go func() {
		var in []byte
		for stream.RecvMsg(&in) == nil {
		}
	}()
	io.Copy(io.Discard, os.Stdin)
}
