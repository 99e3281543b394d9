# Renders the comparison chart: requests/s and p99 latency per server, grouped by client count.
# usage: gnuplot -e "data='DATA'; servers=N; out='PNG'; title='TEXT'" bench/tcp/chart.gp
set terminal pngcairo size 1100,560 font "sans,10" noenhanced
set output out
set multiplot layout 1,2 title title
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
# Beside the bars, not over them; and a colour of its own for each of up to twelve servers (gnuplot
# repeats its eight).
set key outside bottom center
set linetype 9 lc rgb "#8c564b"
set linetype 10 lc rgb "#e377c2"
set linetype 11 lc rgb "#7f7f7f"
set linetype 12 lc rgb "#17becf"
set xlabel "concurrent clients"
set yrange [0:*]

set title "requests per second (higher is better)"
plot for [i=2:servers+1] data using i:xtic(1) title columnheader(i)

# Log scale: p99 spans from tens of microseconds to tens of milliseconds.
set title "p99 latency, ms, log scale (lower is better)"
set logscale y
set yrange [0.01:*]
plot for [i=servers+2:2*servers+1] data using i:xtic(1) title columnheader(i)
unset multiplot
