import time
def matmul(n):
    a, b, c = [], [], []
    i = 0
    while i < n:
        a.append([]); b.append([]); c.append([])
        j = 0
        while j < n:
            a[i].append((i + j) % 7)
            b[i].append((i * j + 1) % 5)
            j = j + 1
        i = i + 1
    i = 0
    while i < n:
        j = 0
        while j < n:
            s = 0
            k = 0
            while k < n:
                s = s + a[i][k] * b[k][j]
                k = k + 1
            c[i].append(s)
            j = j + 1
        i = i + 1
    total = 0
    i = 0
    while i < n:
        j = 0
        while j < n:
            total = (total + c[i][j] * ((i * n + j) % 13 + 1)) % 1000003
            j = j + 1
        i = i + 1
    return total
t = time.process_time()
r = matmul(200)
print("run %.6f" % (time.process_time() - t)); print("result", r)
