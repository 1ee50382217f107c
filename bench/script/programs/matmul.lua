local function matmul(n)
  local a, b, c = {}, {}, {}
  local i = 0
  while i < n do
    a[i], b[i], c[i] = {}, {}, {}
    local j = 0
    while j < n do
      a[i][j] = (i + j) % 7
      b[i][j] = (i * j + 1) % 5
      j = j + 1
    end
    i = i + 1
  end
  i = 0
  while i < n do
    local j = 0
    while j < n do
      local s = 0
      local k = 0
      while k < n do
        s = s + a[i][k] * b[k][j]
        k = k + 1
      end
      c[i][j] = s
      j = j + 1
    end
    i = i + 1
  end
  local total = 0
  i = 0
  while i < n do
    local j = 0
    while j < n do
      total = (total + c[i][j] * ((i * n + j) % 13 + 1)) % 1000003
      j = j + 1
    end
    i = i + 1
  end
  return total
end
local t = os.clock()
local r = matmul(200)
print(string.format("run %.6f", os.clock() - t)); print("result " .. r)
