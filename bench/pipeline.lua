-- wrk script: each connection sends PIPELINE_DEPTH requests (16 unless set) in one go and waits for all
-- their answers, as a pipelining client does.
local depth = tonumber(os.getenv("PIPELINE_DEPTH") or "16")
local batch

function init(args)
  batch = string.rep(wrk.format(nil, nil, wrk.headers), depth)
end

function request()
  return batch
end
