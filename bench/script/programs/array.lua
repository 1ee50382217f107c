local function fill(n)
  local a = {}
  local i = 0
  while i < n do
    a[i] = i
    i = i + 1
  end
  local s = 0
  i = 0
  while i < n do
    s = s + a[i]
    i = i + 1
  end
  return s
end
local t = os.clock()
local r = fill(1000000)
print(string.format("run %.6f", os.clock() - t)); print("result " .. r)
