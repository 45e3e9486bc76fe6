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
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    await expect(call("FrontendReady")).rejects.toBe("FrontendReady: TypeError: Failed to fetch");
  });
});

describe("decodePayload", () => {
  it("gives an object for every event data", () => {
    expect(decodePayload('{"connected":true}')).toEqual({ connected: true });
    expect(decodePayload("[1,2]")).toEqual({});
    expect(decodePayload("not json")).toEqual({});
  });
});
