import { afterEach, describe, expect, it, vi } from "vitest";
import { call, decodePayload } from "./runtime";

function answer(status: number, body: unknown) {
  return vi.fn(async () => new Response(JSON.stringify(body), { status }));
}

afterEach(() => vi.unstubAllGlobals());

describe("call", () => {
  it("posts the method and its arguments and resolves with the result", async () => {
    const fetch = answer(200, { id: 1, ok: true, result: "velm-1-1" });
    vi.stubGlobal("fetch", fetch);
    await expect(call("SendCommand", "connect", { baud: 115200 })).resolves.toBe("velm-1-1");
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/call");
    expect(JSON.parse(String(init.body))).toMatchObject({ method: "SendCommand", args: ["connect", { baud: 115200 }] });
  });

  it("rejects with the error text of a failed method", async () => {
    vi.stubGlobal("fetch", answer(200, { id: 2, ok: false, error: "bridge is not connected" }));
    await expect(call("SendCommand", "connect")).rejects.toBe("bridge is not connected");
  });

  it("rejects with text when the desktop process refuses or cannot be reached", async () => {
    vi.stubGlobal("fetch", answer(403, "forbidden"));
    await expect(call("FrontendReady")).rejects.toBe("FrontendReady: the desktop process refused the call");
  });

  // The request, or the answer, lost on the way: a connection the desktop process closed as idle
  // just as the page reused it, or the desktop process gone.
  it("sends a call that brought no answer again under the same key, and gives up after a few tries", async () => {
    vi.useFakeTimers();
    try {
      const lost = (): Promise<Response> => Promise.reject(new TypeError("Failed to fetch"));
      const fetch = vi.fn(lost).mockImplementationOnce(lost).mockImplementationOnce(lost);
      fetch.mockImplementationOnce(async () => new Response(JSON.stringify({ id: 1, ok: true, result: "velm-1-1" })));
      vi.stubGlobal("fetch", fetch);
      const sent = call("SendCommand", "ntrip_status", {});
      await vi.runAllTimersAsync();
      await expect(sent).resolves.toBe("velm-1-1");
      const bodies = fetch.mock.calls.map((c) => String((c as unknown as [string, RequestInit])[1].body));
      expect(bodies).toHaveLength(3);
      expect(new Set(bodies).size).toBe(1);
      const key = JSON.parse(bodies[0]).key;
      expect(key).toMatch(/^[0-9a-f]{32}-\d+$/);

      // Every call has a key of its own.
      fetch.mockReset();
      fetch.mockImplementation(async () => new Response(JSON.stringify({ ok: true, result: null })));
      await call("FrontendReady");
      expect(JSON.parse(String((fetch.mock.calls[0] as unknown as [string, RequestInit])[1].body)).key).not.toBe(key);

      fetch.mockReset();
      fetch.mockImplementation(lost);
      const gone = call("FrontendReady");
      const settled = expect(gone).rejects.toBe("FrontendReady: TypeError: Failed to fetch");
      await vi.runAllTimersAsync();
      await settled;
      expect(fetch).toHaveBeenCalledTimes(5);

      // An answer of the desktop process is never sent again, be it a refusal or no JSON.
      for (const res of [new Response("forbidden", { status: 403 }), new Response("<html>", { status: 200 })]) {
        fetch.mockReset();
        fetch.mockImplementation(async () => res);
        const refused = call("FrontendReady");
        const done = expect(refused).rejects.toMatch(/^FrontendReady: /);
        await vi.runAllTimersAsync();
        await done;
        expect(fetch).toHaveBeenCalledTimes(1);
      }
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("decodePayload", () => {
  it("gives an object for every event data", () => {
    expect(decodePayload('{"connected":true}')).toEqual({ connected: true });
    expect(decodePayload("[1,2]")).toEqual({});
    expect(decodePayload("not json")).toEqual({});
  });
});

// A stand-in for the browser's event stream: the test moves it between its states.
class FakeEventSource extends EventTarget {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  static last: FakeEventSource | undefined;
  readyState = FakeEventSource.CONNECTING;
  constructor(readonly url: string) {
    super();
    FakeEventSource.last = this;
  }
  to(state: number, event: "open" | "error"): void {
    this.readyState = state;
    this.dispatchEvent(new Event(event));
  }
}

describe("the event stream's loss", () => {
  it("is told at each failed attempt, as given up for good only when the browser closed the stream", async () => {
    vi.resetModules();
    vi.stubGlobal("EventSource", FakeEventSource);
    const { onEventsLost, onEventsOpen } = await import("./runtime");
    const seen: string[] = [];
    onEventsOpen(() => seen.push("open"));
    onEventsLost((ended) => seen.push(ended ? "ended" : "lost"));
    const s = FakeEventSource.last!;
    expect(s.url).toBe("/events");
    s.to(FakeEventSource.OPEN, "open");
    // The desktop process went away: the browser tries again, and each try fails.
    s.to(FakeEventSource.CONNECTING, "error");
    s.to(FakeEventSource.CONNECTING, "error");
    s.to(FakeEventSource.OPEN, "open");
    // The server answered the stream with a refusal: the browser gives it up.
    s.to(FakeEventSource.CLOSED, "error");
    expect(seen).toEqual(["open", "lost", "lost", "open", "ended"]);
    expect(FakeEventSource.last).toBe(s);
  });
});
